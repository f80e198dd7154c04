#include "support/os_error.h"

#include <cstring>

#include <fmt/format.h>

namespace tavix {

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r returns its text, which need not be in the buffer;
  // unlike strerror it is safe while other threads report errors.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", message, code);
}

Refusal os_refusal(int code) { return Refusal::os(os_error_text(code), code); }

Refusal os_refusal(int code, std::string path) {
  return Refusal::os(os_error_text(code), code, std::move(path));
}

}  // namespace tavix
