/*
 * Implements FatalError with a per-thread count of live objects kept by its constructors and
 * destructor, a raw standard-error writer, and per-thread names used in reports.
 */
#include "support/fatal_error.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tavix {
namespace {

// Both constructors increment the count and the destructor decrements it, so copies are counted
// too; assignment leaves it unchanged.
thread_local int alive_on_thread = 0;

std::string& name_slot() {
  // The thread whose kernel thread id equals the process id is the process's first thread.
  thread_local std::string name =
      (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) ? "main" : "<unnamed>";
  return name;
}

}  // namespace

FatalError::FatalError(std::string message, std::source_location where)
    : message_(std::move(message)), where_(where) {
  ++alive_on_thread;
}

FatalError::FatalError(const FatalError& other)
    : std::exception(other), message_(other.message_), where_(other.where_) {
  ++alive_on_thread;
}

FatalError& FatalError::operator=(const FatalError& other) = default;

FatalError::~FatalError() { --alive_on_thread; }

void FatalError::report() const {
  write_stderr(fmt::format("thread '{}' hit a fatal error at {}:{}:\n{}\n", thread_name(),
                           where_.file_name(), where_.line(), message_));
}

void write_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    // A failed or zero-byte write ends the loop and drops the rest of the text.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void fatal(std::string message, std::source_location where) {
  throw FatalError(std::move(message), where);
}

int fatal_errors_alive() { return alive_on_thread; }

void set_thread_name(std::string name) { name_slot() = std::move(name); }

const std::string& thread_name() { return name_slot(); }

}  // namespace tavix
