// Orderly refusals: caller input the system declines without harm. They travel
// as values up to the Python boundary, which turns them into IndexError or
// ValueError; they never unwind through a lock guard.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tavix {

struct Refusal {
  enum class Kind { Index, Value };
  Kind kind;
  std::string message;

  static Refusal index(std::string message) { return {Kind::Index, std::move(message)}; }
  static Refusal value(std::string message) { return {Kind::Value, std::move(message)}; }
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
  Refusal refusal_{Refusal::Kind::Value, {}};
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
