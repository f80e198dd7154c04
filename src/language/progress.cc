/*
 * Writes progress text to standard output and flushes it immediately.
 */
#include "language/progress.h"

#include <cstdio>

namespace tavix {

void print_progress(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tavix
