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
// Every mark belongs to one run. The caller releases the run's mark into
// the pool before the hand-over; every piece of the run (a slice, the task
// that splits the slices, the run's whole work) acquires it as it starts
// and releases the run's mark back as it ends; the caller acquires that
// once the run has returned. So a run orders its caller with its own work
// and nothing else: two threads that start runs are not ordered by that,
// and a race between them is seen, unless a pool thread that served a piece
// of each run stands between the two accesses (its own work is ordered, one
// piece after the other). Nor are slices ordered among themselves,
// since none acquires what another released: a race between two slices is
// seen too.
//
// A piece finds its run through the one pointer that oneTBB copied into its
// task, on whichever thread made the task. That copy, and the read of it,
// are ordered by oneTBB alone, and the read must come before the mark can
// be acquired, since it yields the mark's address: it is the one read the
// sanitizer is told not to check (read_from_task). Everything else a piece
// reads, the caller wrote before it released the mark.
#if defined(TAVIX_THREAD_SANITIZER)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);

void release_mark(void* mark) { __tsan_release(mark); }
void acquire_mark(void* mark) { __tsan_acquire(mark); }

template <class T>
T read_from_task(const T& value) {
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
  T copy = value;
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  return copy;
}
#else
void release_mark(void*) {}
void acquire_mark(void*) {}

template <class T>
T read_from_task(const T& value) {
  return value;
}
#endif

// The marks by which a run's pieces enter the pool and come back.
class HandOver {
 public:
  // On the calling thread, before the run starts.
  void out() { release_mark(&into_); }
  // First thing in a piece, on any thread.
  void in() { acquire_mark(&into_); }
  // Last thing in a piece, on any thread.
  void done() { release_mark(&back_); }
  // On the calling thread, once the run has returned.
  void back() { acquire_mark(&back_); }

 private:
  char into_ = 0;
  char back_ = 0;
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

// One run: what its pieces share, made by the caller before the hand-over.
// Every slice on every thread reads it while the caller's own slices write
// the stack next to it, so it keeps cache lines of its own; placed anywhere
// in the caller's frame, the parallel layer bench ran a tenth slower.
struct alignas(64) Run {
  Run(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body,
      const std::function<void()>& alongside)
      : n(n), grain(grain), body(body), alongside(alongside) {}

  // A slice: after the first failure no further one starts.
  void slice(size_t begin, size_t end) {
    if (failure.failed()) return;
    try {
      body(begin, end);
    } catch (const FatalError& error) {
      failure.record_fatal(error);
    } catch (...) {
      failure.record_other(std::current_exception());
    }
  }

  const size_t n;
  const size_t grain;
  const std::function<void(size_t, size_t)>& body;
  const std::function<void()>& alongside;
  FirstFailure failure;
  HandOver marks;
  std::exception_ptr beside;  // what `alongside` threw
};

// The pieces of a run as oneTBB holds them: each holds the run's address
// alone, and begins and ends at the run's marks wherever the pool runs it.
class Slice {
 public:
  explicit Slice(Run* run) : run_(run) {}
  void operator()(const tbb::blocked_range<size_t>& range) const {
    Run& run = *read_from_task(run_);
    run.marks.in();
    run.slice(range.begin(), range.end());
    run.marks.done();
  }

 private:
  Run* run_;
};

class AllSlices {
 public:
  explicit AllSlices(Run* run) : run_(run) {}
  void operator()() const {
    Run& run = *read_from_task(run_);
    run.marks.in();
    // simple_partitioner splits every range in halves down to the grain.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, run.n, run.grain), Slice(&run), tbb::simple_partitioner());
    run.marks.done();
  }

 private:
  Run* run_;
};

// The whole run, `alongside` included: the pool may hand it to one of its
// threads while the caller waits.
class WholeRun {
 public:
  explicit WholeRun(Run* run) : run_(run) {}
  void operator()() const {
    Run& run = *read_from_task(run_);
    run.marks.in();
    tbb::task_group slices;
    slices.run(AllSlices(&run));
    try {
      run.alongside();
    } catch (...) {
      run.beside = std::current_exception();
    }
    slices.wait();
    run.marks.done();
  }

 private:
  Run* run_;
};

// Runs the slices, and `alongside` beside them.
void run_slices(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body,
                const std::function<void()>& alongside) {
  if (grain == 0) grain = 1;
  if (n <= grain) {
    // One slice, on this thread: its exception can travel as it is.
    alongside();
    if (n > 0) body(0, n);
    return;
  }
  if (fail_starts_for_testing.load(std::memory_order_relaxed)) {
    throw ForkJoinStartFailure("failed to start a worker thread: start failure set for testing");
  }
  PerRun<Run> run(n, grain, body, alongside);
  const WholeRun whole_run(&*run);
  run->marks.out();
  // Every exception of a slice is caught in Run::slice, and one of
  // `alongside` in WholeRun; one that leaves execute() comes from the pool
  // itself, and the one it raises with an error text is a thread it could
  // not create.
  try {
    pool().execute(whole_run);
  } catch (const std::runtime_error& error) {
    run->marks.back();
    throw ForkJoinStartFailure(std::string("failed to start a worker thread: ") + error.what());
  }
  run->marks.back();
  if (run->beside) std::rethrow_exception(run->beside);
  run->failure.rethrow();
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
