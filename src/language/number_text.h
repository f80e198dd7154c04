// Locale-independent conversions between doubles and decimal texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavix {

// The correctly rounded double of a decimal text: an optional "+" or "-",
// ASCII digits, optionally "." and ASCII digits, nothing else (the whole text
// is consumed). Nothing for any other text, and nothing when the magnitude is
// beyond the largest finite double; a value below the smallest subnormal
// rounds to a signed zero.
std::optional<double> parse_decimal(std::string_view text);

// The shortest decimal digits that read back as `value`, written positionally
// (no exponent), whole numbers without fraction, "-" for negative values and
// -0.0. Infinities and NaN give "inf", "-inf", "nan".
std::string shortest_positional(double value);

}  // namespace tavix
