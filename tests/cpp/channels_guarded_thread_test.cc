/*
 * Tests spawn_guarded_thread: a started thread gets a 2 MiB stack and its name, and an exception
 * or a fatal call in its body is reported on standard error while the test goes on. A failed start
 * returns a FailedStart refusal with a one-line report and drops the body, and a handle going out
 * of scope leaves its thread running.
 */
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "channels/guarded_thread.h"
#include "channels_test_support.h"
#include "support/fatal_error.h"

namespace tavix {
namespace {

using testing::capture_stderr;
using testing::eventually;
using testing::FailingThreadStarts;

// The stack size the running thread was given, as the thread library reports it.
size_t own_stack_size() {
  // pthread_getattr_np reports the running thread's actual attributes; a failure gives 0, which
  // fails the stack check.
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  size_t size = 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  return size;
}

TEST(GuardedThread, RunsWithATwoMebibyteStackAndItsName) {
  std::atomic<size_t> stack{0};
  std::string name;
  Result<GuardedThread> thread = spawn_guarded_thread("listen_read /x", [&] {
    name = thread_name();
    stack = own_stack_size();
  });
  ASSERT_TRUE(thread.ok());
  thread.value().join();
  EXPECT_EQ(stack.load(), size_t{2 * 1024 * 1024});
  EXPECT_EQ(name, "listen_read /x");
}

TEST(GuardedThread, AnExceptionEndsOnlyTheThreadWithAReport) {
  struct Case {
    std::function<void()> body;
    std::string report;  // a piece of what standard error must show
  };
  // Each case's body runs on its own thread; the report piece may sit anywhere in the captured
  // text, so other lines around it do not matter.
  const Case cases[] = {
      {[] { fatal("broken on purpose by a test"); }, "broken on purpose by a test"},
      {[] { throw std::runtime_error("thrown on purpose"); },
       "thread 'worker' ended on an error:\nthrown on purpose\n"},
  };
  for (const Case& c : cases) {
    std::string text = capture_stderr([&] {
      Result<GuardedThread> thread = spawn_guarded_thread("worker", c.body);
      ASSERT_TRUE(thread.ok());
      thread.value().join();
    });
    EXPECT_NE(text.find(c.report), std::string::npos) << text;
  }
}

TEST(GuardedThread, AFailedStartIsRefusedWithTheFixedTextAndTheReasonOnStandardError) {
  auto owned = std::make_shared<int>(0);
  Result<GuardedThread> thread = Refusal::value("not started");
  std::string text = capture_stderr([&] {
    // The refusal is assigned inside the capture, so the report printed by the failed start lands
    // in text.
    FailingThreadStarts failing(1);
    thread = spawn_guarded_thread("timed writer /t", [owned] {});
  });
  ASSERT_FALSE(thread.ok());
  EXPECT_EQ(thread.refusal().kind, Refusal::Kind::FailedStart);
  EXPECT_EQ(thread.refusal().message, "failed to spawn thread");
  // The body, with what it owned, is gone.
  EXPECT_EQ(owned.use_count(), 1);
  // One line, naming the thread and the system's reason (EAGAIN is 11 on Linux).
  EXPECT_EQ(text, "thread 'main' could not start thread 'timed writer /t': "
                  "Resource temporarily unavailable (os error 11)\n");
}

TEST(GuardedThread, ADroppedHandleDetachesAThreadThatRunsOn) {
  // The thread stays in its loop until after the handle is destroyed, so a handle that waited for
  // its body on destruction would hang this test.
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  {
    Result<GuardedThread> thread = spawn_guarded_thread("detached", [&] {
      while (!release) std::this_thread::yield();
      finished = true;
    });
    ASSERT_TRUE(thread.ok());
  }
  release = true;
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
}

}  // namespace
}  // namespace tavix
