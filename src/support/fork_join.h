// The process-wide fork-join pool (oneTBB). Work is split recursively in
// halves; the calling thread takes part and returns once every piece is done.
// An exception raised in a piece is rethrown on the calling thread: a
// FatalError as a new FatalError made on that thread (so that lock guards
// there see it unwind), any other exception as it was.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace tavix {

// Thrown on the calling thread when the pool cannot start the threads a run
// needs; the caller decides how to report it.
class ForkJoinStartFailure : public std::runtime_error {
 public:
  explicit ForkJoinStartFailure(const std::string& what) : std::runtime_error(what) {}
};

// Runs body(begin, end) over disjoint slices covering [0, n), splitting in
// halves until a slice holds at most `grain` items (grain 0 counts as 1),
// while the calling thread first runs `alongside()` (work of its own that
// needs no slice) and then helps with the slices that are left. When other
// callers hold every seat of the pool, one of its threads takes the whole
// run, `alongside` included, and the calling thread waits for it. After the
// first exception no further slice starts. An exception from `alongside`
// reaches the caller once every slice that started has ended; it wins over
// one from a slice. A run of more than one slice that cannot start the pool
// throws ForkJoinStartFailure. The run orders its caller with its own work
// only: what the caller wrote before the call, every slice and `alongside`
// see, and what they wrote, the caller sees once the call returns. Two
// slices are not ordered with each other. Nor may two callers rely on their
// runs to order them with each other, since the runs promise no such order;
// yet a pool thread that served a piece of one run and then a piece of
// another orders the two (what it did for the first happens before what it
// does for the second), so ThreadSanitizer reports a race between two
// callers only where no such thread stands between the two accesses.
void parallel_slices_alongside(size_t n, size_t grain,
                               const std::function<void(size_t, size_t)>& body,
                               const std::function<void()>& alongside);

// Threads the pool may use at most, the calling thread included.
size_t fork_join_concurrency();

// For tests: while set, every run that would hand slices to the pool fails
// as if its threads could not be started. Runs of one slice are unaffected.
void set_fork_join_start_failure_for_testing(bool fail);

}  // namespace tavix
