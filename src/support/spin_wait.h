// Bounded busy-waiting, for waits that are usually shorter than the cost of
// sleeping and being woken (a system call on each side, then the scheduler
// and the core's idle state). Callers spin for a short budget and then block
// as they otherwise would; nothing here ever spins without a bound.
#pragma once

#include <chrono>

namespace tavix {

// Tells the core that this is a spin loop: it saves power and lets a sibling
// hardware thread run (and, on x86, avoids the pipeline flush on leaving).
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield" ::: "memory");
#endif
}

// Calls `done()` until it returns true or `budget` has passed on the
// monotonic clock, pausing between calls; returns its last answer. Never
// sleeps. `done` is called at least once, even for a budget of zero.
template <typename Done>
bool spin_until(Done&& done, std::chrono::nanoseconds budget) {
  if (done()) return true;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    // Reading the clock costs more than a pause: look at it every few rounds.
    for (int round = 0; round < 16; ++round) {
      cpu_relax();
      if (done()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return done();
  }
}

// Locks `lockable` (a mutex or a unique_lock), trying for up to `budget`
// before it blocks in lock(): for locks held only for short spells, where
// sleeping on a held lock means a system call to sleep and one from the
// holder to wake it.
template <typename Lockable>
void lock_after_spinning(Lockable& lockable, std::chrono::nanoseconds budget) {
  if (!spin_until([&lockable] { return lockable.try_lock(); }, budget)) lockable.lock();
}

}  // namespace tavix
