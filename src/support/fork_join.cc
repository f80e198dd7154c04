#include "support/fork_join.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>
#include <tbb/task_arena.h>

#include "support/fatal_error.h"

// GCC announces ThreadSanitizer with a macro, clang only as a feature.
#if defined(__SANITIZE_THREAD__)
#define TAVIX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVIX_THREAD_SANITIZER 1
#endif
#endif

#if defined(TAVIX_THREAD_SANITIZER)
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
// Every mark belongs to one run. The caller releases the run's marks into
// the pool before the hand-over; every slice, and the run's whole work,
// acquires one as it starts and releases the run's mark back as it ends;
// the caller acquires that once the run has returned. So a run orders its
// caller with its own work and nothing else: two threads that start runs are
// not ordered by that, and a race between them is seen. Nor are slices
// ordered among themselves, since none acquires what another released: a
// race between two slices is seen too.
//
// A thread that starts a piece of a run must find the run's mark without
// reading anything the caller wrote, as only the mark orders that read. A
// slice reads the mark's address from the copy of its function that oneTBB
// made in its task, memory that oneTBB hands over itself; the whole work is
// a function object whose own address is its mark (WholeRun).
#if defined(TAVIX_THREAD_SANITIZER)
void release_mark(void* mark) { __tsan_release(mark); }
void acquire_mark(void* mark) { __tsan_acquire(mark); }
#else
void release_mark(void*) {}
void acquire_mark(void*) {}
#endif

// The marks by which a run's slices enter the pool and come back.
class HandOver {
 public:
  // On the calling thread, before the run starts.
  void out() { release_mark(&into_); }
  // First thing in a slice, on any thread.
  void in() { acquire_mark(&into_); }
  // Last thing in a slice, or in the run's whole work, on any thread.
  void done() { release_mark(&back_); }
  // On the calling thread, once the run has returned.
  void back() { acquire_mark(&back_); }

 private:
  char into_ = 0;
  char back_ = 0;
};

// The run's whole work, `alongside` included, as handed to the pool, which
// may give it to one of its threads. Its address is its mark into the pool:
// the pool keeps a reference to it and calls it, so the thread that runs it
// gets the address as `this`, having read no memory of ours, and acquires
// the mark before it reads the work's captures.
template <class Work>
class WholeRun {
 public:
  explicit WholeRun(Work work) : work_(std::move(work)) {}
  // On the calling thread, before the run starts.
  void out() { release_mark(this); }
  void operator()() {
    acquire_mark(this);
    work_();
  }

 private:
  Work work_;
};

// Holds something whose address is a mark of one run, for that run alone.
// The sanitizer forgets the marks at an address when the memory there is
// freed, never those in a stack frame: a thread given the stack of one that
// has ended may put a run's marks where that one put its own, and its run
// would then be ordered after what the ended thread did before its runs.
// Under ThreadSanitizer it lives on the heap and is freed with the run;
// without it, where marks are nothing, in place.
#if defined(TAVIX_THREAD_SANITIZER)
template <class T>
class PerRun {
 public:
  template <class... Args>
  explicit PerRun(Args&&... args) : value_(std::make_unique<T>(std::forward<Args>(args)...)) {}
  T& operator*() { return *value_; }
  T* operator->() { return value_.get(); }

 private:
  std::unique_ptr<T> value_;
};
#else
template <class T>
class PerRun {
 public:
  template <class... Args>
  explicit PerRun(Args&&... args) : value_(std::forward<Args>(args)...) {}
  T& operator*() { return value_; }
  T* operator->() { return &value_; }

 private:
  T value_;
};
#endif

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
  PerRun<HandOver> marks;
  // A reference captured by reference names the marks themselves: a slice's
  // function holds their address, so a slice finds them in its own copy of
  // that function, not by a read of this frame.
  HandOver& hand_over = *marks;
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
    hand_over.in();
    // simple_partitioner splits every range in halves down to the grain.
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, n, grain),
        [&](const tbb::blocked_range<size_t>& r) {
          hand_over.in();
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
    // The whole run, made before the hand-over marks: the pool may hand it,
    // `alongside` included, to one of its threads while this one waits.
    auto whole_work = [&] {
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
    PerRun<WholeRun<decltype(whole_work)>> whole_run(whole_work);
    whole_run->out();
    hand_over.out();
    // Every exception of a slice is caught in run(), and one of `alongside`
    // right there; one that leaves execute() comes from the pool itself,
    // and the one it raises with an error text is a thread it could not
    // create.
    try {
      pool().execute(*whole_run);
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
