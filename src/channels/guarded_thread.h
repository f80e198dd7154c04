// Starting the system's own threads (listeners, timed writers): every thread
// gets a name for fatal-error reports and a stack of the size below, and
// nothing that goes wrong inside one may end the process: the body's
// exceptions are caught and reported there.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "support/fatal_error.h"
#include "support/result.h"

namespace tavix {

// The stack reserved for every thread started here. The process default
// (often 8 MiB, from the stack limit) would let an address-space limit cap the
// number of listeners at a few dozen; the bodies need far less.
inline constexpr size_t kThreadStackSize = size_t{2} << 20;

// Writes the report of an exception that ended a thread to standard error:
// a FatalError reports itself; any other exception is reported with its text.
void report_thread_exception(std::exception_ptr error);

// Writes a refusal that no caller can be handed (met while dropping a writer or
// a manager) to standard error as "thread '<name>': <message>".
void report_refusal(const Refusal& refusal) noexcept;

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

// What a started thread runs, under run_guarded. The thread owns it and
// destroys it as it ends.
struct ThreadTask {
  virtual ~ThreadTask() = default;
  virtual void run() noexcept = 0;
  std::string name;  // the thread's name in reports, set when it starts
};

class GuardedThread;

// Starts a thread with a stack of kThreadStackSize running task->run(), named
// `name` in reports. Refused (FailedStart) with "failed to spawn thread" when
// the thread cannot be started, or when `task` is null (it could not be
// made); the system's reason is reported on standard error then, and the task
// (with what it owns) is destroyed.
Result<GuardedThread> start_guarded_thread(std::string name, std::unique_ptr<ThreadTask> task);

// The join handle of a thread started by start_guarded_thread. Move-only.
// Dropping a handle that was neither joined nor detached detaches the thread,
// which runs on; it never ends the process.
class GuardedThread {
 public:
  GuardedThread() = default;
  GuardedThread(GuardedThread&& other) noexcept
      : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}
  GuardedThread& operator=(GuardedThread&& other) noexcept;
  GuardedThread(const GuardedThread&) = delete;
  GuardedThread& operator=(const GuardedThread&) = delete;
  ~GuardedThread() { detach(); }

  // Waits, without a time limit, for the thread to end. Does nothing when not
  // joinable.
  void join() noexcept;
  void detach() noexcept;

 private:
  friend Result<GuardedThread> start_guarded_thread(std::string name,
                                                    std::unique_ptr<ThreadTask> task);
  explicit GuardedThread(pthread_t id) : id_(id), joinable_(true) {}
  pthread_t id_{};
  bool joinable_ = false;
};

// Starts an operating-system thread with a stack of kThreadStackSize, named
// `name` in fatal-error reports, running body under run_guarded. Refused as
// start_guarded_thread is; body (and what it owns) is destroyed then.
template <typename F>
Result<GuardedThread> spawn_guarded_thread(std::string name, F body) {
  struct Task final : ThreadTask {
    explicit Task(F body) : body(std::move(body)) {}
    void run() noexcept override { run_guarded(body); }
    F body;
  };
  std::unique_ptr<ThreadTask> task;
  try {
    task = std::make_unique<Task>(std::move(body));
  } catch (const std::bad_alloc&) {
    // Refused and reported like any other failed start.
  }
  return start_guarded_thread(std::move(name), std::move(task));
}

// Test-only failure injection: the next `count` thread starts fail as if the
// system had refused them for lack of resources. Nothing else calls it.
void fail_thread_starts_for_testing(int count);

}  // namespace tavix
