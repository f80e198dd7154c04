#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "channel_probe.h"
#include "channels/ipc.h"
#include "channels_test_support.h"
#include "thread_state.h"
#include "vector_equality.h"

namespace tavix {
namespace {

using testing::eventually;
using testing::thread_asleep;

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
  EXPECT_FALSE(ChannelProbe::same_channel(sender, taken));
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

// A receiver draining its channel with recv_all on a thread of its own,
// spinning for `spin` before each sleep, and keeping every message it takes.
// Going out of scope drops the test's sender first, so the thread ends (at the
// latest once its spin runs out) before it is joined.
class DrainingReceiver {
 public:
  explicit DrainingReceiver(std::chrono::nanoseconds spin) {
    auto [sender, receiver] = make_channel<ChannelMessage>();
    sender_.emplace(std::move(sender));
    thread_ = std::thread([this, spin, r = std::move(receiver)]() mutable {
      tid_ = testing::current_thread_id();
      std::vector<ChannelMessage> batch;
      while (r.recv_all(batch, spin)) {
        std::lock_guard<std::mutex> hold(mutex_);
        taken_.insert(taken_.end(), batch.begin(), batch.end());
      }
      ended_ = true;
    });
  }
  ~DrainingReceiver() {
    sender_.reset();
    thread_.join();
  }

  const ChannelSender& sender() const { return *sender_; }
  void drop_sender() { sender_.reset(); }
  bool ended() const { return ended_; }
  pid_t tid() const { return tid_; }

  std::vector<ChannelMessage> taken() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return taken_;
  }

 private:
  std::optional<ChannelSender> sender_;
  mutable std::mutex mutex_;
  std::vector<ChannelMessage> taken_;
  std::atomic<bool> ended_{false};
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

// Long enough that a receiver waiting on it is always still spinning when the
// test acts, and longer than the patience of `eventually`: a receiver that
// does not notice what happens during its spin fails the check, not the clock.
constexpr std::chrono::seconds kLongSpin{30};

TEST(ChannelSpin, EachMessageSentDuringTheSpinIsTakenInOrder) {
  DrainingReceiver receiver(kLongSpin);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(receiver.sender().send(message(0.5, i)));
    ASSERT_TRUE(eventually([&] { return receiver.taken().size() == static_cast<size_t>(i) + 1; }))
        << "message " << i;
  }
  std::vector<ChannelMessage> taken = receiver.taken();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(taken[i].timestamp, i);
}

TEST(ChannelSpin, TheLastSenderGoingEndsTheSpin) {
  DrainingReceiver receiver(kLongSpin);
  ChannelSender clone = receiver.sender();
  ASSERT_TRUE(clone.send(message(0.25, 1.0)));
  ASSERT_TRUE(eventually([&] { return receiver.taken().size() == 1; }));
  receiver.drop_sender();
  // One sender is left: the receiver goes on and still takes what it sends.
  ASSERT_TRUE(clone.send(message(0.75, 2.0)));
  ASSERT_TRUE(eventually([&] { return receiver.taken().size() == 2; }));
  EXPECT_FALSE(receiver.ended());
  { ChannelSender gone = std::move(clone); }
  EXPECT_TRUE(eventually([&] { return receiver.ended(); }));
  EXPECT_EQ(receiver.taken().size(), 2u);
}

TEST(ChannelSpin, MoreReceiversThanMaySpinAtOnceEachTakeTheirMessages) {
  // Only some of them spin; the others sleep at once. Each must take its
  // message, and end once its sender goes.
  const size_t count = 2 * std::max(1u, std::thread::hardware_concurrency()) + 2;
  std::vector<std::unique_ptr<DrainingReceiver>> receivers;
  for (size_t i = 0; i < count; ++i) receivers.push_back(std::make_unique<DrainingReceiver>(kLongSpin));
  for (size_t i = 0; i < count; ++i) ASSERT_TRUE(receivers[i]->sender().send(message(0.5, i)));
  for (size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(eventually([&] { return receivers[i]->taken().size() == 1; })) << "receiver " << i;
    EXPECT_EQ(receivers[i]->taken()[0].timestamp, i);
  }
  for (auto& receiver : receivers) receiver->drop_sender();
  for (size_t i = 0; i < count; ++i) {
    EXPECT_TRUE(eventually([&] { return receivers[i]->ended(); })) << "receiver " << i;
  }
}

TEST(ChannelSpin, AReceiverPastItsSpinSleepsAndStillWakesOnEachSend) {
  DrainingReceiver receiver(std::chrono::microseconds(50));
  ASSERT_TRUE(eventually([&] { return receiver.tid() != 0; }));
  for (int i = 0; i < 3; ++i) {
    // An idle receiver must not spin on: it ends up asleep.
    ASSERT_TRUE(eventually([&] { return thread_asleep(receiver.tid()); })) << "round " << i;
    ASSERT_TRUE(receiver.sender().send(message(0.5, i)));
    ASSERT_TRUE(eventually([&] { return receiver.taken().size() == static_cast<size_t>(i) + 1; }))
        << "round " << i;
  }
  ASSERT_TRUE(eventually([&] { return thread_asleep(receiver.tid()); }));
  receiver.drop_sender();
  EXPECT_TRUE(eventually([&] { return receiver.ended(); }));
}

TEST(ChannelSpin, SeveralSendersLoseNothingAndKeepEachOnesOrder) {
  // A short spin, so that the receiver both catches messages while spinning
  // and sleeps between bursts.
  constexpr int kSenders = 4;
  constexpr int kEach = 5000;
  std::vector<ChannelMessage> taken;
  {
    DrainingReceiver receiver(std::chrono::microseconds(20));
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
      threads.emplace_back([s, clone = receiver.sender()] {
        for (int i = 0; i < kEach; ++i) {
          clone.send(message(s, i));
          if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    receiver.drop_sender();
    for (auto& t : threads) t.join();
    ASSERT_TRUE(eventually([&] { return receiver.ended(); }));
    taken = receiver.taken();
  }
  ASSERT_EQ(taken.size(), static_cast<size_t>(kSenders * kEach));
  std::vector<double> next(kSenders, 0.0);
  for (const ChannelMessage& m : taken) {
    int s = static_cast<int>(m.values[0]);
    EXPECT_EQ(m.timestamp, next[s]) << "sender " << s;
    next[s] = m.timestamp + 1;
  }
}

}  // namespace
}  // namespace tavix
