#include <atomic>
#include <chrono>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "poison_check.h"
#include "support/fatal_error.h"
#include "support/fork_join.h"
#include "support/poison_lock.h"

namespace tavix {
namespace {

// A run with nothing of the caller's own beside the slices.
void slices(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body) {
  parallel_slices_alongside(n, grain, body, [] {});
}

// fn(i) for every i in [0, n), each result at its own index.
std::vector<size_t> map_on_pool(size_t n, size_t grain, size_t (*fn)(size_t)) {
  std::vector<size_t> out(n);
  slices(n, grain, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) out[i] = fn(i);
  });
  return out;
}

TEST(ForkJoin, ResultsFollowListOrderForEveryGrain) {
  for (size_t n : {0u, 1u, 7u, 1000u}) {
    for (size_t grain : {0u, 1u, 3u, 64u}) {
      std::vector<size_t> out = map_on_pool(n, grain, [](size_t i) { return i * i; });
      ASSERT_EQ(out.size(), n);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], i * i) << "n=" << n << " grain=" << grain;
    }
  }
}

TEST(ForkJoin, SlicesCoverEveryIndexOnce) {
  std::vector<std::atomic<int>> hits(5000);
  slices(hits.size(), 7, [&](size_t b, size_t e) {
    EXPECT_LE(e - b, 7u);
    for (size_t i = b; i < e; ++i) hits[i].fetch_add(1);
  });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
}

TEST(ForkJoin, WorkerExceptionsReachTheCaller) {
  EXPECT_THROW(slices(1000, 1,
                      [](size_t b, size_t) {
                        if (b == 517) throw std::runtime_error("boom");
                      }),
               std::runtime_error);
  try {
    slices(1000, 1, [](size_t b, size_t) {
      if (b == 900) fatal("worker failed");
    });
    FAIL() << "no exception";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "worker failed");
  }
  // The fatal-error count of this thread is balanced afterwards.
  EXPECT_EQ(fatal_errors_alive(), 0);
}

// A fatal error raised on a worker must poison a lock that the caller holds,
// as if raised on the caller's thread.
TEST(ForkJoin, FatalErrorOnWorkerPoisonsCallersLock) {
  PoisonLock<int> lock(0);
  try {
    auto guard = lock.lock();
    slices(256, 1, [](size_t b, size_t) {
      if (b == 255) fatal("worker failed");
    });
  } catch (const FatalError&) {
  }
  EXPECT_TRUE(testing::is_poisoned(lock));
  PoisonLock<int> other(0);
  try {
    auto guard = other.lock();
    slices(256, 1, [](size_t b, size_t) {
      if (b == 3) throw std::runtime_error("plain");
    });
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(testing::is_poisoned(other));
}

// The caller's own work runs on the caller while the slices run, whether
// the slices go to the pool or, being few, to the caller after it.
TEST(ForkJoin, AlongsideRunsOnTheCallerBesideEverySlice) {
  for (size_t n : {0u, 3u, 5000u}) {
    std::vector<std::atomic<int>> hits(n);
    std::thread::id ran_on;
    int runs = 0;
    parallel_slices_alongside(
        n, 7,
        [&](size_t b, size_t e) {
          for (size_t i = b; i < e; ++i) hits[i].fetch_add(1);
        },
        [&] {
          ran_on = std::this_thread::get_id();
          ++runs;
        });
    EXPECT_EQ(runs, 1) << "n=" << n;
    EXPECT_EQ(ran_on, std::this_thread::get_id()) << "n=" << n;
    for (auto& h : hits) ASSERT_EQ(h.load(), 1) << "n=" << n;
  }
}

// An exception of the caller's own work waits for the slices already
// started (they read the caller's stack) and wins over one from a slice;
// a failure in a slice alone reaches the caller as any slice's failure does.
TEST(ForkJoin, AlongsideFailuresReachTheCaller) {
  std::atomic<size_t> done{0};
  try {
    parallel_slices_alongside(
        1000, 1,
        [&](size_t b, size_t) {
          if (b == 5) throw std::runtime_error("slice");
          done.fetch_add(1);
        },
        [] { throw std::logic_error("alongside"); });
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "alongside");
  }
  try {
    parallel_slices_alongside(
        1000, 1,
        [](size_t b, size_t) {
          if (b == 900) fatal("worker failed");
        },
        [] {});
    FAIL() << "no exception";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "worker failed");
  }
  EXPECT_EQ(fatal_errors_alive(), 0);

  set_fork_join_start_failure_for_testing(true);
  bool ran = false;
  EXPECT_THROW(parallel_slices_alongside(1000, 1, [](size_t, size_t) {}, [&] { ran = true; }),
               ForkJoinStartFailure);
  set_fork_join_start_failure_for_testing(false);
  EXPECT_FALSE(ran);  // nothing of the run happens when the pool cannot start
}

// Plain memory crosses the pool's hand-over both ways: what the caller wrote
// before the run every slice reads, and what a slice wrote the caller reads
// once the run returns, with no other ordering between them. The slice on
// the calling thread waits until a pool thread has taken a slice, so that
// the hand-over is really used. (Under ThreadSanitizer, which cannot see
// inside the pool, this is what shows the hand-over marked.)
TEST(ForkJoin, WritesCrossTheHandOverBothWays) {
  if (fork_join_concurrency() < 2) {
    GTEST_SKIP() << "a pool of one thread hands nothing over";
  }
  for (bool with_alongside : {false, true}) {
    constexpr size_t n = 64;
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<size_t> in(n), out(n, 0);
    for (size_t i = 0; i < n; ++i) in[i] = 3 * i + 1;
    size_t beside = 0;
    std::atomic<bool> pool_took_part{false};
    auto slice = [&](size_t b, size_t e) {
      if (std::this_thread::get_id() != caller) {
        pool_took_part.store(true);
      } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!pool_took_part.load() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
      }
      for (size_t i = b; i < e; ++i) out[i] = 2 * in[i];
    };
    if (with_alongside) {
      parallel_slices_alongside(n, 1, slice, [&] { beside = in[n - 1]; });
    } else {
      slices(n, 1, slice);
    }
    EXPECT_TRUE(pool_took_part.load()) << "alongside " << with_alongside;
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], 6 * i + 2) << i;
    if (with_alongside) {
      EXPECT_EQ(beside, 3 * (n - 1) + 1);
    }
  }
}

TEST(ForkJoin, CallableFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto v = map_on_pool(500, 4, [](size_t i) { return i; });
      if (std::accumulate(v.begin(), v.end(), size_t{0}) == 499 * 500 / 2) good.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
}

}  // namespace
}  // namespace tavix
