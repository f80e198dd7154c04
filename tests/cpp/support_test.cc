#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/fatal_error.h"
#include "support/poison_lock.h"
#include "support/text_map.h"
#include "support/vector.h"

namespace tavix {
namespace {

TEST(Vector, CopiesShareUntilWritten) {
  Vector a{1.0, 2.0, 3.0};
  Vector b = a;
  EXPECT_TRUE(a.shares_buffer(b));
  EXPECT_EQ(a.use_count(), 2u);
  b.mutable_data()[0] = 9.0;
  EXPECT_FALSE(a.shares_buffer(b));
  EXPECT_EQ(a[0], 1.0);
  EXPECT_EQ(b[0], 9.0);
  EXPECT_EQ(a.use_count(), 1u);
}

TEST(Vector, EmptyAndFilled) {
  Vector empty;
  EXPECT_TRUE(empty.empty());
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
  EXPECT_FALSE(lock.poisoned());
  *lock.lock() = 5;

  EXPECT_THROW(
      {
        auto guard = lock.lock();
        fatal("broken");
      },
      FatalError);
  EXPECT_TRUE(lock.poisoned());
  EXPECT_THROW(lock.lock(), FatalError);
  EXPECT_THROW(lock.lock(), FatalError);  // stays poisoned
}

TEST(PoisonLock, FatalErrorCaughtInsideGuardDoesNotPoison) {
  PoisonLock<int> lock(0);
  {
    auto guard = lock.lock();
    try {
      fatal("handled");
    } catch (const FatalError&) {
    }
  }
  EXPECT_FALSE(lock.poisoned());
}

TEST(FatalError, CarriesMessageAndLocation) {
  try {
    fatal("value_size needs to be positive integer greater than 0!");
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "value_size needs to be positive integer greater than 0!");
    EXPECT_NE(std::string(e.where().file_name()).find("support_test"), std::string::npos);
  }
  EXPECT_EQ(fatal_errors_alive(), 0);
}

TEST(TextMap, TransparentLookup) {
  TextMap<int> map;
  map["/temp"] = 1;
  std::string_view key = "/temp";
  EXPECT_EQ(map.find(key)->second, 1);
  EXPECT_EQ(seeded_text_hash("abc"), seeded_text_hash(std::string("abc")));
  EXPECT_NE(seeded_text_hash("abc"), seeded_text_hash("abd"));
}

}  // namespace
}  // namespace tavix
