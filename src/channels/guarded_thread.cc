/*
 * Implements the thread starts declared in the header: start_guarded_thread names the task, asks
 * create_thread for a pthread with a stack of kThreadStackSize, and hands the thread ownership of
 * the task, which run_thread_task destroys when run() returns. A failed start writes the system's
 * reason to standard error and returns a refusal with fixed text. The reporting functions fall
 * back to plain writes when building the formatted text throws. A process-wide counter set by
 * fail_thread_starts_for_testing makes the next starts fail with EAGAIN.
 */
#include "channels/guarded_thread.h"

#include <cerrno>
#include <cstring>

#include <atomic>
#include <new>
#include <string>

#include <fmt/format.h>

namespace tavix {
namespace {

std::atomic<int> injected_start_failures{0};

// Takes one injected failure when any is left.
bool take_injected_failure() {
  int left = injected_start_failures.load();
  while (left > 0) {
    // On failure compare_exchange_weak reloads `left`, so two racing starts cannot both take the
    // last failure: with 1 left, one succeeds and the other sees 0 and returns false.
    if (injected_start_failures.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

extern "C" void* run_thread_task(void* raw) {
  std::unique_ptr<ThreadTask> task(static_cast<ThreadTask*>(raw));
  set_thread_name(std::move(task->name));  // a move: nothing to allocate outside the guard
  task->run();
  return nullptr;
}

// Returns 0 or the error number of the failing pthread call; only on 0 does the new thread own
// task.
int create_thread(pthread_t& id, ThreadTask* task) {
  if (take_injected_failure()) return EAGAIN;
  pthread_attr_t attributes;
  int error = ::pthread_attr_init(&attributes);
  if (error != 0) return error;
  error = ::pthread_attr_setstacksize(&attributes, kThreadStackSize);
  // A failed stack-size setting skips the create, and the attributes are destroyed on every path.
  if (error == 0) error = ::pthread_create(&id, &attributes, run_thread_task, task);
  ::pthread_attr_destroy(&attributes);
  return error;
}

// The system's reason goes to standard error; the refusal carries only the
// fixed text.
Refusal failed_start(const std::string& name, int error) {
  char buffer[128];
  // The returned pointer is printed rather than buffer, since this form of strerror_r may return a
  // static string instead of filling buffer.
  const char* reason = ::strerror_r(error, buffer, sizeof buffer);
  try {
    write_stderr(fmt::format("thread '{}' could not start thread '{}': {} (os error {})\n",
                             thread_name(), name, reason, error));
  } catch (...) {
    write_stderr("a thread could not be started: ");
    write_stderr(reason);
    write_stderr("\n");
  }
  return Refusal::failed_start("failed to spawn thread");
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

void report_refusal(const Refusal& refusal) noexcept {
  try {
    write_stderr(fmt::format("thread '{}': {}\n", thread_name(), refusal.message));
  } catch (...) {
    write_stderr(refusal.message);
    write_stderr("\n");
  }
}

GuardedThread& GuardedThread::operator=(GuardedThread&& other) noexcept {
  if (this != &other) {
    // Detaches any thread this handle still held before it takes over other's.
    detach();
    id_ = other.id_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

void GuardedThread::join() noexcept {
  // Clearing joinable_ first makes a second join, or the destructor's detach, do nothing.
  if (!joinable_) return;
  joinable_ = false;
  ::pthread_join(id_, nullptr);
}

void GuardedThread::detach() noexcept {
  if (!joinable_) return;
  joinable_ = false;
  ::pthread_detach(id_);
}

Result<GuardedThread> start_guarded_thread(std::string name, std::unique_ptr<ThreadTask> task) {
  // A null task means its allocation failed, so it is reported with ENOMEM.
  if (!task) return failed_start(name, ENOMEM);
  task->name = std::move(name);
  pthread_t id;
  int error = create_thread(id, task.get());
  if (error != 0) return failed_start(task->name, error);
  // Until here a failed start leaves the task with `task`, which destroys it on return.
  task.release();  // the thread owns it now
  return GuardedThread(id);
}

void fail_thread_starts_for_testing(int count) { injected_start_failures.store(count); }

}  // namespace tavix
