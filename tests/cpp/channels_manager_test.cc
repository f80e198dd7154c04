/*
 * Tests how a ChannelManager registers circuit leaves and hands out channel ends by name. Leaves
 * get indices in registration order, duplicates included, and each stores its semiring's form of
 * the given probability with rate zero. A refused leaf leaves the circuit empty and unpoisoned.
 * Senders for an unknown name share one channel that nobody reads. register_channel puts in a new
 * channel, so only senders taken afterwards reach the new receiver. A replaced or dropped receiver
 * reads Closed once no sender of its channel is left.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel_probe.h"
#include "channels/manager.h"
#include "channels_test_support.h"
#include "poison_check.h"
#include "vector_equality.h"

namespace tavix {
namespace {

using testing::make_circuit;
using testing::stored_value;

// Passing "now" as the deadline makes recv_until poll without waiting. It gives Received if a
// message is queued, TimedOut if the channel is empty but still open, and Closed if no sender
// remains.
std::chrono::steady_clock::time_point already_passed() { return std::chrono::steady_clock::now(); }

ChannelMessage message(double value) { return {Vector{value}, 0.0}; }

TEST(ManagerAddLeaf, IndicesFollowRegistrationOrder) {
  ChannelManager manager(make_circuit(1));
  EXPECT_TRUE(manager_leaf_names(manager.shared_circuit).empty());
  // The repeated "rain" gets a fresh index (2), not the first one's, so the names list comes back
  // exactly as given.
  const std::vector<std::string> names = {"rain", "-rain", "rain", "sunny"};
  for (uint32_t i = 0; i < names.size(); ++i) {
    auto index = manager_add_leaf(manager.shared_circuit, Semiring::Fuzzy, names[i], Vector{0.5});
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(*index, i);
  }
  EXPECT_EQ(manager_leaf_names(manager.shared_circuit), names);
}

TEST(ManagerAddLeaf, StoresTheSemiringsFormWithRateZero) {
  struct Case {
    Semiring semiring;
    double p;
    double stored;
  };
  // LogProb and MaxProduct store ln p, so p = 0 becomes -inf. Fuzzy keeps p as it is. Boolean
  // turns 0.3 into 1.0 and 0.0 into 0.0.
  const Case cases[] = {
      {Semiring::LogProb, 0.5, std::log(0.5)},
      {Semiring::MaxProduct, 0.25, std::log(0.25)},
      {Semiring::LogProb, 0.0, -std::numeric_limits<double>::infinity()},
      {Semiring::Fuzzy, 0.3, 0.3},
      {Semiring::Boolean, 0.3, 1.0},
      {Semiring::Boolean, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    ChannelManager manager(make_circuit(1));
    ASSERT_TRUE(manager_add_leaf(manager.shared_circuit, c.semiring, "x", Vector{c.p}).ok());
    EXPECT_EQ(stored_value(manager.shared_circuit, 0), Vector{c.stored})
        << semiring_name(c.semiring) << " " << c.p;
    EXPECT_EQ(manager.shared_circuit->lock()->leafs()[0].rate, 0.0);
  }
}

TEST(ManagerAddLeaf, EmptyValueUnderProbGradientIsRefusedAndRegistersNothing) {
  ChannelManager manager(make_circuit(1));
  // An empty vector under ProbGradient is refused with Kind::Value. The checks that follow show
  // that the refusal changes nothing: no name is added and the circuit is not poisoned.
  auto index = manager_add_leaf(manager.shared_circuit, Semiring::ProbGradient, "x", Vector{});
  ASSERT_FALSE(index.ok());
  EXPECT_EQ(index.refusal().kind, Refusal::Kind::Value);
  EXPECT_TRUE(manager_leaf_names(manager.shared_circuit).empty());
  EXPECT_FALSE(testing::is_poisoned(*manager.shared_circuit));
}

TEST(ManagerSenderForChannel, UnknownNameGetsAChannelNobodyReads) {
  ChannelManager manager(make_circuit(1));
  ChannelSender first = manager_sender_for_channel(manager.channel_map, "/a");
  ChannelSender second = manager_sender_for_channel(manager.channel_map, "/a");
  EXPECT_EQ(manager.channel_map.size(), 1u);
  EXPECT_TRUE(ChannelProbe::same_channel(first, second));
  // Both sends return false because the shared channel has no receiver.
  EXPECT_FALSE(first.send(message(0.1)));
  EXPECT_FALSE(second.send(message(0.2)));
}

TEST(ManagerRegisterChannel, LaterSendersReachTheNewReceiverOnly) {
  ChannelManager manager(make_circuit(1));
  ChannelSender before = manager_sender_for_channel(manager.channel_map, "/a");
  ChannelReceiver receiver = register_channel(manager.channel_map, "/a");
  ChannelSender after = manager_sender_for_channel(manager.channel_map, "/a");
  // `before` still holds the channel made before registration, which nobody reads, so its send
  // fails; only `after` reaches the new receiver.
  EXPECT_FALSE(before.send(message(0.1)));
  EXPECT_TRUE(after.send(message(0.2)));
  auto got = receiver.recv_until(already_passed());
  ASSERT_EQ(got.status, RecvStatus::Received);
  EXPECT_EQ(got.message->values, Vector{0.2});
  EXPECT_EQ(receiver.recv_until(already_passed()).status, RecvStatus::TimedOut);
}

TEST(ManagerRegisterChannel, ReplacedReceiverServesEarlierSendersThenCloses) {
  ChannelManager manager(make_circuit(1));
  ChannelReceiver old_receiver = register_channel(manager.channel_map, "/a");
  std::optional<ChannelSender> early = manager_sender_for_channel(manager.channel_map, "/a");
  ChannelReceiver new_receiver = register_channel(manager.channel_map, "/a");
  ChannelSender late = manager_sender_for_channel(manager.channel_map, "/a");

  // `early` sends on the old channel and `late` on the new one, so each receiver gets exactly one
  // message.
  early->send(message(0.1));
  late.send(message(0.2));
  EXPECT_EQ(old_receiver.recv_until(already_passed()).message->values, Vector{0.1});
  EXPECT_EQ(new_receiver.recv_until(already_passed()).message->values, Vector{0.2});

  EXPECT_EQ(old_receiver.recv_until(already_passed()).status, RecvStatus::TimedOut);
  // Resetting the optional drops the last sender of the old channel; only after this does the old
  // receiver see Closed instead of TimedOut.
  early.reset();
  EXPECT_EQ(old_receiver.recv_until(already_passed()).status, RecvStatus::Closed);
  // The map's entry keeps the new channel open.
  EXPECT_EQ(new_receiver.recv_until(already_passed()).status, RecvStatus::TimedOut);
}

TEST(ManagerRegisterChannel, ReplacedReceiverWithoutEarlierSendersClosesAtOnce) {
  ChannelManager manager(make_circuit(1));
  ChannelReceiver old_receiver = register_channel(manager.channel_map, "/a");
  ChannelReceiver new_receiver = register_channel(manager.channel_map, "/a");
  // Replacing the entry dropped the old channel's only sender, so the old receiver is closed at
  // once.
  EXPECT_EQ(old_receiver.recv_until(already_passed()).status, RecvStatus::Closed);
  EXPECT_EQ(new_receiver.recv_until(already_passed()).status, RecvStatus::TimedOut);
}

TEST(ManagerDrop, ClosesEveryRegisteredChannel) {
  // The manager lives only inside the lambda. Its destruction drops the map's sender, so the
  // receiver that escapes reads Closed.
  ChannelReceiver receiver = [] {
    ChannelManager manager(make_circuit(1));
    return register_channel(manager.channel_map, "/a");
  }();
  EXPECT_EQ(receiver.recv_until(already_passed()).status, RecvStatus::Closed);
}

}  // namespace
}  // namespace tavix
