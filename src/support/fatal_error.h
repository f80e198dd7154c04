// The one exception type for broken invariants and the failures the system
// treats as fatal. It is caught at every Python method boundary and at the top
// of every thread; unwinding through a PoisonGuard poisons that lock.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace tavix {

class FatalError : public std::exception {
 public:
  explicit FatalError(std::string message,
                      std::source_location where = std::source_location::current());
  FatalError(const FatalError& other);
  FatalError& operator=(const FatalError& other);
  ~FatalError() override;

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::source_location& where() const { return where_; }

  // Writes "thread '<name>' hit a fatal error at <file>:<line>:\n<message>\n"
  // to standard error in one write. Called once, where the error is caught.
  void report() const;

 private:
  std::string message_;
  std::source_location where_;
};

// Writes the text to standard error in as few writes as the system allows,
// without allocating, so that reports from several threads do not interleave
// and a report can still be made when memory ran out.
void write_stderr(std::string_view text) noexcept;

// Throws a FatalError with the caller's source location.
[[noreturn]] void fatal(std::string message,
                        std::source_location where = std::source_location::current());

// Number of FatalError objects alive on this thread. While one unwinds the
// stack it is alive, which lets a lock guard tell a fatal unwind from another
// exception.
int fatal_errors_alive();

// The name shown in fatal-error reports: "main" for the process's first
// thread, "<unnamed>" unless set otherwise.
void set_thread_name(std::string name);
const std::string& thread_name();

}  // namespace tavix
