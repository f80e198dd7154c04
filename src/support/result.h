// The one error value of the system: what a call declines or cannot do without
// any invariant being broken. Errors travel as values up to the Python
// boundary, which turns each kind into one exception type in one place; they
// never unwind through a lock guard, so no lock is ever poisoned by them.
// Broken invariants are FatalError (support/fatal_error.h), never a Refusal.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tavix {

struct Refusal {
  enum class Kind {
    Index,        // IndexError: an index beyond what exists
    Value,        // ValueError: a value the call cannot take
    Runtime,      // RuntimeError: a name not found, a wrong semiring, a program that cannot run
    Os,           // OSError with `os_code` as its errno: a file operation failed
    FailedStart,  // the fatal-error exception: a thread could not be started (or ended through a fatal error)
  };
  Kind kind;
  std::string message;
  int os_code = 0;  // the errno of an Os refusal; 0 for every other kind
  // The file an Os refusal failed on, as the system was given it; absent
  // when it names none. The empty path is a file name too.
  std::optional<std::string> os_path;

  static Refusal index(std::string message) { return {Kind::Index, std::move(message), 0, {}}; }
  static Refusal value(std::string message) { return {Kind::Value, std::move(message), 0, {}}; }
  static Refusal runtime(std::string message) { return {Kind::Runtime, std::move(message), 0, {}}; }
  static Refusal os(std::string message, int code, std::optional<std::string> path = std::nullopt) {
    return {Kind::Os, std::move(message), code, std::move(path)};
  }
  static Refusal failed_start(std::string message) {
    return {Kind::FailedStart, std::move(message), 0, {}};
  }
};

// Success or a Refusal.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Refusal refusal) : refusal_(std::move(refusal)), ok_(false) {}  // NOLINT: implicit by design

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Refusal& refusal() const { return refusal_; }

 private:
  Refusal refusal_{Refusal::Kind::Value, {}, 0, {}};
  bool ok_ = true;
};

// A value or a Refusal.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}        // NOLINT: implicit by design
  Result(Refusal refusal) : state_(std::move(refusal)) {}  // NOLINT: implicit by design

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  T& operator*() & { return value(); }
  const Refusal& refusal() const { return std::get<1>(state_); }
  Status status() const { return ok() ? Status() : Status(refusal()); }

 private:
  std::variant<T, Refusal> state_;
};

}  // namespace tavix
