#include "language/number_text.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace tavix {

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  // Checked by hand first: from_chars would also take "inf", "nan" and
  // exponents, and does not take a leading "+".
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  size_t digits_begin = i;
  while (i < text.size() && ascii_digit(text[i])) ++i;
  size_t integer_end = i;
  if (integer_end == digits_begin) return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t fraction_begin = i;
    while (i < text.size() && ascii_digit(text[i])) ++i;
    if (i == fraction_begin) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  std::string_view unsigned_text = text.substr(digits_begin);
  double value = 0.0;
  auto [end, error] =
      std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value,
                      std::chars_format::fixed);
  if (error == std::errc::result_out_of_range) {
    // Out of range either way: a nonzero integer part means beyond the
    // largest double, otherwise the value lies below the smallest subnormal
    // and rounds to zero.
    for (size_t k = digits_begin; k < integer_end; ++k) {
      if (text[k] != '0') return std::nullopt;
    }
    value = 0.0;
  } else if (error != std::errc() || end != unsigned_text.data() + unsigned_text.size()) {
    return std::nullopt;
  }
  if (std::isinf(value)) return std::nullopt;
  return negative ? -value : value;
}

std::string shortest_positional(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come from the scientific form; the fixed
  // form of to_chars may prefer an exact but equally long digit string
  // (2^63 as ...775808 rather than ...776000).
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<size_t>(end - buffer));
  std::string out;
  size_t i = 0;
  if (scientific[i] == '-') {
    out.push_back('-');
    ++i;
  }
  std::string digits;
  for (; i < scientific.size() && scientific[i] != 'e'; ++i) {
    if (scientific[i] != '.') digits.push_back(scientific[i]);
  }
  int exponent = 0;
  std::string_view exponent_text = scientific.substr(i + 1);
  if (!exponent_text.empty() && exponent_text[0] == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // The value is 0.d1d2d3... times 10^(exponent + 1).
  int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

}  // namespace tavix
