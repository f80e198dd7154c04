// A race between two callers of the fork-join pool, which ThreadSanitizer
// must report: ctest passes this program only when it does.
//
// One thread writes a plain int, then starts a run; another learns through
// a relaxed flag that the first run is over, starts a run of its own and
// reads the int in that run's own work. Nothing orders the write before the
// read: the flag is relaxed, and a run orders its caller with its own work
// only, never with another caller's. A hand-over that ordered every run
// after every earlier one would hide the race.
//
// The read is made in `alongside`, on the reading thread itself, before its
// run hands anything back: a pool thread that took part in both runs was
// truly handed the writer's work first, so a read after the run could be
// ordered after the write through that thread.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "support/fork_join.h"

namespace {

int written_before_its_run = 0;
std::atomic<bool> first_run_over{false};

void run_on_pool(const std::function<void()>& alongside) {
  tavix::parallel_slices_alongside(64, 1, [](size_t, size_t) {}, alongside);
}

}  // namespace

int main() {
  // The pool is made by the first run, and a later run that finds it made is
  // rightly ordered after the one that made it: were the writer the first,
  // that would order the reader after the write. So a run here comes first.
  run_on_pool([] {});
  bool waited = true;
  bool read_on_reader = false;
  int read = 0;
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!first_run_over.load(std::memory_order_relaxed)) {
      if (std::chrono::steady_clock::now() > deadline) {
        waited = false;
        return;
      }
      std::this_thread::yield();
    }
    const std::thread::id self = std::this_thread::get_id();
    run_on_pool([&] {
      read_on_reader = std::this_thread::get_id() == self;
      read = written_before_its_run;
    });
  });
  std::thread writer([] {
    written_before_its_run = 42;
    run_on_pool([] {});
    first_run_over.store(true, std::memory_order_relaxed);
  });
  writer.join();
  reader.join();
  if (!waited) {
    std::puts("the first run did not end within a minute");
  } else if (!read_on_reader) {
    std::puts("the reader's own work ran on a pool thread, which may have run the writer's work");
  } else {
    std::printf("read %d with no report\n", read);
  }
  return 1;
}
