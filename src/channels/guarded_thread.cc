#include "channels/guarded_thread.h"

#include <new>
#include <string>

namespace tavix {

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
