/*
 * Drains a text to descriptor 1 with raw writes after flushing C's buffer.
 */
#include "support/stdout_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tavix {

void write_stdout(std::string_view text) noexcept {
  // Flushing first keeps earlier stdio output ahead of this text.
  std::fflush(stdout);
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A partial write advances past what was written.
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace tavix
