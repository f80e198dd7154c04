// A value behind a mutex that is poisoned for good when a fatal error unwinds
// through a guard holding it. Any other exception (an orderly refusal never is
// one) leaves the lock usable.
#pragma once

#include <chrono>
#include <exception>
#include <mutex>
#include <source_location>
#include <utility>

#include "support/fatal_error.h"
#include "support/spin_wait.h"

namespace tavix {

template <typename T>
class PoisonLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Unlocks early; the guard is empty afterwards.
    void release() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_ && fatal_errors_alive() > 0) {
        owner_->poisoned_ = true;
      }
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

   private:
    friend class PoisonLock;
    explicit Guard(PoisonLock* owner)
        : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    PoisonLock* owner_;
    int exceptions_;
  };

  template <typename... Args>
  explicit PoisonLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  // Blocks until the lock is free, trying for a few microseconds before it
  // sleeps. Taking a poisoned lock is itself a fatal error (the lock is
  // released again before it is thrown).
  Guard lock(std::source_location where = std::source_location::current()) {
    // Most holds are short (one leaf update, one reactive update): a thread
    // that arrives meanwhile gets the lock sooner by trying again than by
    // sleeping until the holder wakes it, and a holder that takes the lock
    // again and again (a caller polling for updates) cannot keep it from a
    // sleeper that is still being woken when it is let go.
    lock_after_spinning(mutex_, kSpinBeforeSleep);
    if (poisoned_) {
      mutex_.unlock();
      fatal("PoisonError: a lock was poisoned by an earlier fatal error", where);
    }
    return Guard(this);
  }

 private:
  static constexpr std::chrono::microseconds kSpinBeforeSleep{10};

  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace tavix
