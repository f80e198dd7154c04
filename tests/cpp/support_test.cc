/*
 * Tests for the shared support pieces: a copy-on-write Vector whose copies share one buffer until
 * one of them is written, PoisonLock, which poisons only when a FatalError unwinds a held guard,
 * spin_until with its time budget, FatalError carrying its message and the source location, and
 * TextMap lookups by string_view.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "poison_check.h"
#include "support/fatal_error.h"
#include "support/poison_lock.h"
#include "support/text_map.h"
#include "support/vector.h"
#include "thread_state.h"
#include "vector_equality.h"

namespace tavix {
namespace {

TEST(Vector, CopiesShareUntilWritten) {
  Vector a{1.0, 2.0, 3.0};
  Vector b = a;
  EXPECT_EQ(a.data(), b.data());
  // use_count counts the Vectors sharing one buffer; the write below detaches b, so a's count
  // drops back to 1.
  EXPECT_EQ(a.use_count(), 2u);
  b.mutable_data()[0] = 9.0;
  EXPECT_NE(a.data(), b.data());
  EXPECT_EQ(a[0], 1.0);
  EXPECT_EQ(b[0], 9.0);
  EXPECT_EQ(a.use_count(), 1u);
}

TEST(Vector, EmptyAndFilled) {
  Vector empty;
  EXPECT_TRUE(empty.empty());
  // An empty Vector holds no buffer, so mutable_data gives null instead of allocating one.
  EXPECT_EQ(empty.mutable_data(), nullptr);
  Vector zeros(3);
  EXPECT_EQ(zeros, (Vector{0.0, 0.0, 0.0}));
  Vector moved = std::move(zeros);
  EXPECT_EQ(moved.size(), 3u);
}

TEST(Vector, CountsStayRightAcrossThreads) {
  Vector shared{1.0};
  std::thread workers[4];
  for (auto& w : workers) {
    // Each worker holds its own captured copy and makes 10000 more from four threads; a count of 1
    // after every join shows that no increment or decrement was lost.
    w = std::thread([shared] {
      for (int i = 0; i < 10000; ++i) {
        Vector copy = shared;
        (void)copy;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(shared.use_count(), 1u);
}

TEST(PoisonLock, FatalUnwindPoisonsOtherExceptionsDoNot) {
  PoisonLock<int> lock(0);
  EXPECT_THROW(
      {
        auto guard = lock.lock();
        throw std::runtime_error("ordinary");
      },
      std::runtime_error);
  // An ordinary exception unwinds the guard without poisoning, so the lock can be taken again.
  EXPECT_FALSE(testing::is_poisoned(lock));
  *lock.lock() = 5;

  EXPECT_THROW(
      {
        auto guard = lock.lock();
        fatal("broken");
      },
      FatalError);
  EXPECT_TRUE(testing::is_poisoned(lock));
  // Once poisoned, every later lock throws FatalError instead of handing out the value.
  EXPECT_THROW(lock.lock(), FatalError);
  EXPECT_THROW(lock.lock(), FatalError);  // stays poisoned
}

TEST(PoisonLock, FatalErrorCaughtInsideGuardDoesNotPoison) {
  PoisonLock<int> lock(0);
  {
    auto guard = lock.lock();
    try {
      // The FatalError is caught before the guard goes, so the guard ends normally; only an unwind
      // through it poisons.
      fatal("handled");
    } catch (const FatalError&) {
    }
  }
  EXPECT_FALSE(testing::is_poisoned(lock));
}

// Polls pred until it holds or a generous deadline passes.
template <typename Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    // Tries pred one last time after the deadline, so a change that lands late still counts.
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(PoisonLock, AWaiterAsleepOnTheLockGetsItOrFindsItPoisoned) {
  // The waiter tries for a while, then sleeps; it must come out with the
  // holder's value, or with the poisoning when a fatal error unwound the
  // holder's guard.
  struct Case {
    const char* name;
    bool fatal_unwind;
  };
  // Shared with the waiter by ownership, so that a waiter left behind by a
  // failed check touches nothing the test has freed.
  struct Shared {
    PoisonLock<int> lock{0};
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::optional<int> seen;
    bool poisoned = false;
  };
  for (const Case& test : {Case{"let go after an ordinary exception", false},
                           Case{"poisoned by a fatal unwind", true}}) {
    SCOPED_TRACE(test.name);
    auto shared = std::make_shared<Shared>();
    std::thread waiter;
    try {
      auto guard = shared->lock.lock();
      *guard = 7;
      // The waiter starts while the guard is held, so its lock call has to wait for the release.
      waiter = std::thread([shared] {
        shared->tid = testing::current_thread_id();
        try {
          shared->seen = *shared->lock.lock();
        } catch (const FatalError&) {
          shared->poisoned = true;
        }
        shared->done = true;
      });
      // Waits until the waiter is asleep in the kernel, so the release below must wake a sleeper
      // and not just end a spin.
      EXPECT_TRUE(eventually([&] { return shared->tid != 0 && testing::thread_asleep(shared->tid); }));
      if (test.fatal_unwind) fatal("broken");
      throw std::runtime_error("ordinary");
    } catch (const std::exception&) {
    }
    const bool finished = eventually([&] { return shared->done.load(); });
    if (finished) {
      waiter.join();
    } else {
      // A waiter that has not finished is detached; shared ownership keeps Shared alive for it.
      waiter.detach();
    }
    ASSERT_TRUE(finished);
    EXPECT_EQ(shared->poisoned, test.fatal_unwind);
    // A poisoned waiter throws before it can assign seen, so seen stays empty.
    EXPECT_EQ(shared->seen, test.fatal_unwind ? std::nullopt : std::optional<int>(7));
    EXPECT_EQ(testing::is_poisoned(shared->lock), test.fatal_unwind);
  }
}

TEST(PoisonLock, ContendedHoldersLoseNoUpdate) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  PoisonLock<long> lock(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&lock] {
      for (int i = 0; i < kEach; ++i) {
        auto guard = lock.lock();
        // The read and the write are separate steps, so two holders at once would lose updates and
        // leave the total under 4 times 20000, which is 80000.
        long read = *guard;
        *guard = read + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*lock.lock(), kThreads * kEach);
}

TEST(SpinUntil, SeesAChangeMadeByAnotherThreadWithinItsBudget) {
  std::atomic<bool> flag{false};
  std::atomic<bool> finished{false};
  bool answer = false;
  // The budget outlasts the patience of the poll: a spin that misses the
  // change fails the check rather than the clock.
  std::thread spinner([&] {
    // 30 seconds outlasts the 10 seconds eventually waits, so a spin that misses the flag shows up
    // as a failed poll.
    answer = spin_until([&] { return flag.load(); }, std::chrono::seconds(30));
    finished = true;
  });
  flag = true;
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
  spinner.join();
  EXPECT_TRUE(answer);
}

TEST(SpinUntil, GivesUpOnceItsBudgetHasPassed) {
  for (auto budget : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(1000000)}) {
    int calls = 0;
    // The predicate never holds, as calls only grows from 0; calls of at least 1 show it is
    // checked once even on a zero budget.
    EXPECT_FALSE(spin_until([&] { return ++calls < 0; }, budget));
    EXPECT_GE(calls, 1);
  }
}

TEST(FatalError, CarriesMessageAndLocation) {
  try {
    fatal("value_size needs to be positive integer greater than 0!");
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "value_size needs to be positive integer greater than 0!");
    EXPECT_NE(std::string(e.where().file_name()).find("support_test"), std::string::npos);
  }
  // Once the caught error is destroyed, none remain alive.
  EXPECT_EQ(fatal_errors_alive(), 0);
}

TEST(TextMap, TransparentLookup) {
  TextMap<int> map;
  map["/temp"] = 1;
  std::string_view key = "/temp";
  EXPECT_EQ(map.find(key)->second, 1);
  // A const char* and a std::string with the same text must hash alike for string_view lookup to
  // find keys stored as strings.
  EXPECT_EQ(seeded_text_hash("abc"), seeded_text_hash(std::string("abc")));
  EXPECT_NE(seeded_text_hash("abc"), seeded_text_hash("abd"));
}

}  // namespace
}  // namespace tavix
