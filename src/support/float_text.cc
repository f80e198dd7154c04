/*
 * Formats a double for messages, writing every NaN as plain "nan".
 */
#include "support/float_text.h"

#include <cmath>

#include <fmt/format.h>

namespace tavix {

std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  return fmt::format("{}", value);
}

}  // namespace tavix
