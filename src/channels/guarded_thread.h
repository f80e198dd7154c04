// Starting the system's own threads (listeners, timed writers): every thread
// gets a name for fatal-error reports, and nothing that goes wrong inside one
// may end the process: the body's exceptions are caught and reported there.
#pragma once

#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "support/fatal_error.h"
#include "support/result.h"

namespace tavix {

// Writes the report of an exception that ended a thread to standard error:
// a FatalError reports itself; any other exception is reported with its text.
void report_thread_exception(std::exception_ptr error);

// Runs body, catching and reporting whatever it throws. Returns true when the
// body returned normally, false when it ended through an exception.
template <typename F>
bool run_guarded(F& body) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    report_thread_exception(std::current_exception());
    return false;
  }
}

// Starts an operating-system thread with the default stack size, named
// `name` in fatal-error reports, running body under run_guarded. Refused
// (Value) with "failed to spawn thread: " and the system's error when the
// thread cannot be started; body (and what it owns) is destroyed then.
template <typename F>
Result<std::thread> spawn_guarded_thread(std::string name, F body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      set_thread_name(std::move(name));  // a move: nothing to allocate outside the guard
      run_guarded(body);
    });
  } catch (const std::exception& error) {
    return Refusal::value(std::string("failed to spawn thread: ") + error.what());
  }
}

}  // namespace tavix
