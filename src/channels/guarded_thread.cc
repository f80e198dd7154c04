#include "channels/guarded_thread.h"

#include <unistd.h>

#include <new>
#include <string_view>

namespace tavix {
namespace {

// One write, so that reports from different threads do not interleave.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void report_thread_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const FatalError& fatal_error) {
    fatal_error.report();
  } catch (const std::exception& other) {
    // Built without allocating more than needed: this may be a bad_alloc.
    std::string text;
    try {
      text = "thread '" + thread_name() + "' ended on an error:\n" + other.what() + "\n";
    } catch (...) {
      write_stderr("a thread ended on an error: ");
      write_stderr(other.what());
      write_stderr("\n");
      return;
    }
    write_stderr(text);
  } catch (...) {
    write_stderr("a thread ended on an unknown exception\n");
  }
}

}  // namespace tavix
