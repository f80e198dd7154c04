#include "support/fork_join.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>
#include <tbb/task_arena.h>

#include "support/fatal_error.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace tavix {
namespace {

// The hand-over of a run between the calling thread and the pool's threads,
// marked for ThreadSanitizer: oneTBB's scheduler is not built with it, so
// without the marks the sanitizer would take a caller's reads of what a
// slice wrote (and a slice's reads of what the caller wrote before the run)
// for races. Without ThreadSanitizer the marks compile to nothing.
//
// Into the pool, one mark for the process: the caller releases it before a
// run, and every slice, and the run's own work, acquires it before reading
// anything the caller wrote; a mark of the run's own could only be found
// through such a read. Back, one mark per run: each slice releases it as it
// ends and the caller acquires it once the run has returned, so a caller is
// ordered after its own run's slices, not after other runs'. Slices are
// never ordered among themselves by the marks: a race between two slices is
// still seen.
class HandOver {
 public:
  // On the calling thread, before the run starts.
  static void out() { release(&into_pool); }
  // First thing in a slice, or in the run's own work, on any thread.
  static void in() { acquire(&into_pool); }
  // Last thing in a slice, or in the run's own work, on any thread.
  void done() { release(&back_); }
  // On the calling thread, once the run has returned.
  void back() { acquire(&back_); }

 private:
#if defined(__SANITIZE_THREAD__)
  static void release(void* mark) { __tsan_release(mark); }
  static void acquire(void* mark) { __tsan_acquire(mark); }
#else
  static void release(void*) {}
  static void acquire(void*) {}
#endif
  static inline char into_pool = 0;
  char back_ = 0;
};

std::atomic<bool> fail_starts_for_testing{false};

tbb::task_arena& pool() {
  static tbb::task_arena arena;  // default concurrency: one slot per core
  return arena;
}

// The first failure of a parallel run. A FatalError is kept as its message and
// place: the count of live fatal errors is per thread, so the object thrown on
// a worker must die on that worker, and a new one is thrown by the caller.
class FirstFailure {
 public:
  // Asked before every slice: a flag, so that slices do not queue on the
  // mutex while nothing has failed.
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  void record_fatal(const FatalError& error) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (fatal_ || other_) return;
    fatal_.emplace(Fatal{error.message(), error.where()});
    failed_.store(true, std::memory_order_release);
  }

  void record_other(std::exception_ptr error) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (fatal_ || other_) return;
    other_ = std::move(error);
    failed_.store(true, std::memory_order_release);
  }

  void rethrow() {
    if (fatal_) throw FatalError(fatal_->message, fatal_->where);
    if (other_) std::rethrow_exception(other_);
  }

 private:
  struct Fatal {
    std::string message;
    std::source_location where;
  };
  std::mutex mutex_;
  std::atomic<bool> failed_{false};
  std::optional<Fatal> fatal_;
  std::exception_ptr other_;
};

// Runs the slices, and `alongside` beside them.
void run_slices(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body,
                const std::function<void()>& alongside) {
  if (grain == 0) grain = 1;
  FirstFailure failure;
  HandOver hand_over;
  auto run = [&](size_t begin, size_t end) {
    if (failure.failed()) return;
    try {
      body(begin, end);
    } catch (const FatalError& error) {
      failure.record_fatal(error);
    } catch (...) {
      failure.record_other(std::current_exception());
    }
  };
  // Each function handed to the pool begins and ends at the hand-over
  // marks, wherever the pool runs it.
  auto all_slices = [&] {
    HandOver::in();
    // simple_partitioner splits every range in halves down to the grain.
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, n, grain),
        [&](const tbb::blocked_range<size_t>& r) {
          HandOver::in();
          run(r.begin(), r.end());
          hand_over.done();
        },
        tbb::simple_partitioner());
    hand_over.done();
  };
  // Thrown on this thread: it can travel as it is.
  std::exception_ptr beside;
  if (n <= grain) {
    alongside();
    if (n > 0) run(0, n);
  } else {
    if (fail_starts_for_testing.load(std::memory_order_relaxed)) {
      throw ForkJoinStartFailure("failed to start a worker thread: start failure set for testing");
    }
    // The whole run, made before the hand-over mark: the pool may hand it,
    // `alongside` included, to one of its threads while this one waits.
    auto whole_run = [&] {
      HandOver::in();
      tbb::task_group slices;
      slices.run(all_slices);
      try {
        alongside();
      } catch (...) {
        beside = std::current_exception();
      }
      slices.wait();
      hand_over.done();
    };
    HandOver::out();
    // Every exception of a slice is caught in run(), and one of `alongside`
    // right there; one that leaves execute() comes from the pool itself,
    // and the one it raises with an error text is a thread it could not
    // create.
    try {
      pool().execute(whole_run);
    } catch (const std::runtime_error& error) {
      hand_over.back();
      throw ForkJoinStartFailure(std::string("failed to start a worker thread: ") + error.what());
    }
    hand_over.back();
  }
  if (beside) std::rethrow_exception(beside);
  failure.rethrow();
}

}  // namespace

void parallel_slices_alongside(size_t n, size_t grain,
                               const std::function<void(size_t, size_t)>& body,
                               const std::function<void()>& alongside) {
  run_slices(n, grain, body, alongside);
}

size_t fork_join_concurrency() { return static_cast<size_t>(pool().max_concurrency()); }

void set_fork_join_start_failure_for_testing(bool fail) {
  fail_starts_for_testing.store(fail, std::memory_order_relaxed);
}

}  // namespace tavix
