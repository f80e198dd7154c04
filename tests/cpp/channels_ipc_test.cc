#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channels/ipc.h"
#include "channels_test_support.h"

namespace tavix {
namespace {

using testing::eventually;

ChannelMessage message(double value, double timestamp) { return {Vector{value}, timestamp}; }

std::chrono::steady_clock::time_point already_passed() { return std::chrono::steady_clock::now(); }

TEST(Channel, OneSenderArrivesInSendOrder) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(sender.send(message(i * 0.001, i)));
  for (int i = 0; i < 1000; ++i) {
    auto got = receiver.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->timestamp, i);
    EXPECT_EQ(got->values, Vector{i * 0.001});
  }
}

TEST(Channel, SeveralSendersKeepEachOnesOrder) {
  constexpr int kSenders = 4;
  constexpr int kEach = 2000;
  auto [sender, receiver] = make_channel<ChannelMessage>();
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([s, clone = sender] {
      for (int i = 0; i < kEach; ++i) clone.send(message(s, i));
    });
  }
  { auto dropped = std::move(sender); }
  std::vector<double> next(kSenders, 0.0);
  int received = 0;
  // Closes once every clone is gone, after delivering everything queued.
  while (auto got = receiver.recv()) {
    int s = static_cast<int>(got->values[0]);
    EXPECT_EQ(got->timestamp, next[s]) << "sender " << s;
    next[s] = got->timestamp + 1;
    ++received;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(received, kSenders * kEach);
}

TEST(Channel, ClosesOnlyWhenTheLastCloneIsGone) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  std::optional<ChannelSender> clone(sender);
  { auto dropped = std::move(sender); }
  EXPECT_EQ(receiver.recv_until(already_passed()).status, RecvStatus::TimedOut);

  clone->send(message(0.5, 1.0));
  clone.reset();
  // Queued before the last sender went: delivered before the close.
  auto first = receiver.recv_until(already_passed());
  EXPECT_EQ(first.status, RecvStatus::Received);
  ASSERT_TRUE(first.message.has_value());
  EXPECT_EQ(first.message->timestamp, 1.0);
  EXPECT_EQ(receiver.recv_until(already_passed()).status, RecvStatus::Closed);
  EXPECT_FALSE(receiver.recv().has_value());
}

TEST(Channel, WaitingReceiverWakesWhenTheLastSenderGoes) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  std::atomic<bool> closed{false};
  std::thread waiter([&closed, r = std::move(receiver)]() mutable {
    closed = !r.recv().has_value();
  });
  { auto dropped = std::move(sender); }
  EXPECT_TRUE(eventually([&] { return closed.load(); }));
  waiter.join();
}

TEST(Channel, SendAfterTheReceiverIsGoneIsDiscarded) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  EXPECT_TRUE(sender.send(message(0.1, 0.0)));
  { auto dropped = std::move(receiver); }
  EXPECT_FALSE(sender.send(message(0.2, 0.0)));
  ChannelSender clone = sender;
  EXPECT_FALSE(clone.send(message(0.3, 0.0)));
}

TEST(Channel, MovedFromSenderBelongsToNoChannel) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  ChannelSender taken = std::move(sender);
  EXPECT_FALSE(sender.send(message(0.1, 0.0)));  // NOLINT: use after move is the point
  EXPECT_TRUE(taken.send(message(0.2, 0.0)));
  EXPECT_FALSE(sender.same_channel(taken));
}

TEST(Channel, RecvUntilTakesAQueuedMessageEvenAfterTheDeadline) {
  auto [sender, receiver] = make_channel<StopMessage>();
  sender.send(StopMessage{});
  EXPECT_EQ(receiver.recv_until(already_passed()).status, RecvStatus::Received);
  EXPECT_EQ(receiver.recv_until(already_passed()).status, RecvStatus::TimedOut);
}

// Times this thread gave up the processor of its own accord, as by sleeping.
long voluntary_switches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

TEST(Channel, RecvUntilAPassedDeadlineDoesNotSleep) {
  // A timed wait on a deadline that has only just passed (now plus a zero
  // period, as a timed writer at an infinite frequency asks for) still sleeps
  // until a timer fires, once per call. Without a wait the thread never gives
  // up the processor by itself; a few switches are left to whatever else the
  // system does.
  constexpr int kCalls = 1000;
  auto [sender, receiver] = make_channel<ChannelMessage>();
  long before = voluntary_switches();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(receiver.recv_until(std::chrono::steady_clock::now()).status, RecvStatus::TimedOut);
  }
  EXPECT_LT(voluntary_switches() - before, kCalls / 10);
}

TEST(Channel, AssigningASenderCountsBothChannelsRight) {
  auto [a_sender, a_receiver] = make_channel<ChannelMessage>();
  auto [b_sender, b_receiver] = make_channel<ChannelMessage>();
  ChannelSender holder = a_sender;
  holder = b_sender;  // lets go of a, holds b twice
  { auto dropped = std::move(a_sender); }
  EXPECT_EQ(a_receiver.recv_until(already_passed()).status, RecvStatus::Closed);
  { auto dropped = std::move(b_sender); }
  EXPECT_EQ(b_receiver.recv_until(already_passed()).status, RecvStatus::TimedOut);
  EXPECT_TRUE(holder.send(message(0.4, 2.0)));
  EXPECT_EQ(b_receiver.recv_until(already_passed()).message->timestamp, 2.0);
}

}  // namespace
}  // namespace tavix
