#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channels/listeners.h"
#include "channels/manager.h"
#include "channels_test_support.h"
#include "support/fatal_error.h"

namespace tavix {
namespace {

using testing::eventually;
using testing::last_change;
using testing::listeners_ended;
using testing::make_circuit;
using testing::stored_value;

// A manager over a Fuzzy circuit (stored form = plain probabilities) with a
// value leaf and its complement leaf at 0.5.
class PairListener : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"rain", "-rain"}) {
      ASSERT_TRUE(manager_add_leaf(manager_.shared_circuit, semiring_, name, Vector{0.5, 0.5}).ok());
    }
  }
  Semiring semiring_ = Semiring::Fuzzy;
  ChannelManager manager_{make_circuit(2)};
};

TEST_F(PairListener, FeedsValueAndComplementWithTheMessagesTimestamp) {
  spawn_pair_listener(semiring_, manager_, 0, 1, "/weather/rain");
  ChannelSender sender = manager_sender_for_channel(manager_.channel_map, "/weather/rain");
  sender.send(ChannelMessage{Vector{0.2, 1.0}, 1234.5});
  const SharedCircuit& circuit = manager_.shared_circuit;
  ASSERT_TRUE(eventually([&] { return stored_value(circuit, 1) == Vector{0.8, 0.0}; }));
  EXPECT_EQ(stored_value(circuit, 0), (Vector{0.2, 1.0}));
  EXPECT_EQ(last_change(circuit, 0), 1234.5);
  EXPECT_EQ(last_change(circuit, 1), 1234.5);
  EXPECT_EQ(manager_.pair_listeners.size(), 1u);
  EXPECT_EQ(manager_.pair_listeners[0].channel_name, "/weather/rain");
}

TEST_F(PairListener, BothLeavesChangeWithinOneHoldOfTheLock) {
  spawn_pair_listener(semiring_, manager_, 0, 1, "/rain");
  ChannelSender sender = manager_sender_for_channel(manager_.channel_map, "/rain");
  constexpr int kMessages = 2000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i) {
      double v = (i % 2 == 0) ? 0.2 : 0.7;
      sender.send(ChannelMessage{Vector{v, v}, static_cast<double>(i)});
    }
    done = true;
  });
  // Whenever the lock is free, value + complement is 1 in every slot.
  int torn = 0;
  auto consistent = [&] {
    auto circuit = manager_.shared_circuit->lock();
    for (size_t i = 0; i < 2; ++i) {
      double sum = circuit->leafs()[0].value[i] + circuit->leafs()[1].value[i];
      if (std::fabs(sum - 1.0) > 1e-12) ++torn;
    }
    return circuit->leafs()[0].tracker.last_timestamp() == kMessages - 1.0;
  };
  EXPECT_TRUE(eventually([&] { return done.load() && consistent(); }));
  writer.join();
  EXPECT_EQ(torn, 0);
}

TEST(PairListenerBoolean, EachLeafConvertsItsOwnInput) {
  struct Case {
    double value;
    double value_leaf;
    double complement_leaf;
  };
  const Case cases[] = {{0.5, 1.0, 1.0}, {1.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
  for (const Case& c : cases) {
    ChannelManager manager(make_circuit(1));
    ASSERT_TRUE(manager_add_leaf(manager.shared_circuit, Semiring::Boolean, "b", Vector{0.0}).ok());
    ASSERT_TRUE(manager_add_leaf(manager.shared_circuit, Semiring::Boolean, "-b", Vector{0.0}).ok());
    spawn_pair_listener(Semiring::Boolean, manager, 0, 1, "/b");
    manager_sender_for_channel(manager.channel_map, "/b").send(ChannelMessage{Vector{c.value}, 1.0});
    // Dropping the only sender lets the listener drain and end.
    manager.channel_map.clear();
    ASSERT_TRUE(listeners_ended(manager.shared_circuit, 1)) << c.value;
    EXPECT_EQ(stored_value(manager.shared_circuit, 0), Vector{c.value_leaf}) << c.value;
    EXPECT_EQ(stored_value(manager.shared_circuit, 1), Vector{c.complement_leaf}) << c.value;
  }
}

TEST(ReadListener, FeedsTheValueOrItsComplement) {
  struct Case {
    bool invert;
    double sent;
    double stored;
  };
  const Case cases[] = {{false, 0.25, 0.25}, {true, 0.25, 0.75}, {true, 1.0, 0.0}};
  for (const Case& c : cases) {
    ChannelManager manager(make_circuit(1));
    ASSERT_TRUE(manager_add_leaf(manager.shared_circuit, Semiring::Fuzzy, "a", Vector{0.5}).ok());
    ASSERT_TRUE(manager_add_leaf(manager.shared_circuit, Semiring::Fuzzy, "b", Vector{0.5}).ok());
    ASSERT_TRUE(spawn_read_listener(Semiring::Fuzzy, manager, 1, "/in", c.invert).ok());
    manager_sender_for_channel(manager.channel_map, "/in").send(ChannelMessage{Vector{c.sent}, 7.0});
    manager.channel_map.clear();
    ASSERT_TRUE(listeners_ended(manager.shared_circuit, 1));
    EXPECT_EQ(stored_value(manager.shared_circuit, 1), Vector{c.stored}) << c.invert << c.sent;
    EXPECT_EQ(stored_value(manager.shared_circuit, 0), Vector{0.5});
    EXPECT_EQ(manager.read_listeners.size(), 1u);
  }
}

TEST(ReadListener, SkipsAnIndexThatNamesNoLeafYetAndKeepsListening) {
  ChannelManager manager(make_circuit(1));
  ASSERT_TRUE(spawn_read_listener(Semiring::LogProb, manager, 0, "/late", false).ok());
  ChannelSender sender = manager_sender_for_channel(manager.channel_map, "/late");
  sender.send(ChannelMessage{Vector{0.5}, 1.0});
  // Whether the first message came before or after the leaf, the second one
  // finds it.
  ASSERT_TRUE(manager_add_leaf(manager.shared_circuit, Semiring::LogProb, "late", Vector{1.0}).ok());
  sender.send(ChannelMessage{Vector{0.25}, 2.0});
  EXPECT_TRUE(eventually([&] {
    return stored_value(manager.shared_circuit, 0) == Vector{std::log(0.25)};
  }));
  EXPECT_FALSE(manager.shared_circuit->poisoned());
}

TEST(CategoricalListener, SlicesWholeRunsOfValueSize) {
  struct Case {
    uint32_t width;
    std::vector<double> message;
    std::vector<Vector> leaves;  // stored afterwards, leaves start at 0.5 per slot
  };
  const Vector untouched2{0.5, 0.5};
  const Case cases[] = {
      {2, {0.1, 0.2, 0.3, 0.4, 0.6, 0.7}, {{0.1, 0.2}, {0.3, 0.4}, {0.6, 0.7}}},
      {2, {0.1, 0.2, 0.3, 0.4, 0.6}, {{0.1, 0.2}, {0.3, 0.4}, untouched2}},
      {2, {0.1, 0.2, 0.3, 0.4, 0.6, 0.7, 0.8, 0.9}, {{0.1, 0.2}, {0.3, 0.4}, {0.6, 0.7}}},
      {2, {0.1}, {untouched2, untouched2, untouched2}},
      // Empty slices fit no node of width 2: refused, nothing changes.
      {0, {0.1, 0.2, 0.3}, {untouched2, untouched2, untouched2}},
  };
  for (const Case& c : cases) {
    ChannelManager manager(make_circuit(2));
    std::vector<uint32_t> leaves;
    for (const char* name : {"red", "green", "blue"}) {
      auto index = manager_add_leaf(manager.shared_circuit, Semiring::Fuzzy, name, untouched2);
      ASSERT_TRUE(index.ok());
      leaves.push_back(*index);
    }
    ChannelReceiver receiver = register_channel(manager.channel_map, "/colour");
    CategoricalListenerState state{std::move(receiver), leaves, manager.shared_circuit, c.width};
    manager.categorical_listeners.push_back(
        start_categorical_listener(Semiring::Fuzzy, std::move(state), "/colour"));
    manager_sender_for_channel(manager.channel_map, "/colour")
        .send(ChannelMessage{Vector(std::span<const double>(c.message)), 3.0});
    manager.channel_map.clear();
    ASSERT_TRUE(listeners_ended(manager.shared_circuit, 1));
    for (size_t d = 0; d < 3; ++d) {
      EXPECT_EQ(stored_value(manager.shared_circuit, leaves[d]), c.leaves[d])
          << "width " << c.width << ", " << c.message.size() << " values, category " << d;
    }
  }
}

TEST(ListenerLifetime, TheMapEntryKeepsAListenerAliveAfterEveryWriterIsGone) {
  ChannelManager manager(make_circuit(1));
  ASSERT_TRUE(manager_add_leaf(manager.shared_circuit, Semiring::Fuzzy, "a", Vector{0.5}).ok());
  ASSERT_TRUE(manager_add_leaf(manager.shared_circuit, Semiring::Fuzzy, "-a", Vector{0.5}).ok());
  spawn_pair_listener(Semiring::Fuzzy, manager, 0, 1, "/a");
  { manager_sender_for_channel(manager.channel_map, "/a").send(ChannelMessage{Vector{0.1}, 1.0}); }
  ASSERT_TRUE(eventually([&] { return stored_value(manager.shared_circuit, 0) == Vector{0.1}; }));
  // Every writer is gone, yet a writer made now still reaches the listener.
  manager_sender_for_channel(manager.channel_map, "/a").send(ChannelMessage{Vector{0.9}, 2.0});
  EXPECT_TRUE(eventually([&] { return stored_value(manager.shared_circuit, 0) == Vector{0.9}; }));
}

TEST(ListenerLifetime, ReregisteringANameEndsTheOldListenerOnceItsSendersAreGone) {
  ChannelManager manager(make_circuit(1));
  for (const char* name : {"a", "-a", "b"}) {
    ASSERT_TRUE(manager_add_leaf(manager.shared_circuit, Semiring::Fuzzy, name, Vector{0.5}).ok());
  }
  spawn_pair_listener(Semiring::Fuzzy, manager, 0, 1, "/a");
  std::optional<ChannelSender> old_writer = manager_sender_for_channel(manager.channel_map, "/a");
  ASSERT_TRUE(spawn_read_listener(Semiring::Fuzzy, manager, 2, "/a", false).ok());
  ChannelSender new_writer = manager_sender_for_channel(manager.channel_map, "/a");
  const long manager_and_new_listener = 2;

  old_writer->send(ChannelMessage{Vector{0.1}, 1.0});
  new_writer.send(ChannelMessage{Vector{0.3}, 1.0});
  EXPECT_TRUE(eventually([&] { return stored_value(manager.shared_circuit, 0) == Vector{0.1}; }));
  EXPECT_TRUE(eventually([&] { return stored_value(manager.shared_circuit, 2) == Vector{0.3}; }));
  EXPECT_EQ(manager.shared_circuit.use_count(), 3);

  old_writer.reset();
  EXPECT_TRUE(listeners_ended(manager.shared_circuit, manager_and_new_listener));
  EXPECT_EQ(manager.pair_listeners.size(), 1u);
  EXPECT_EQ(manager.read_listeners.size(), 1u);
}

TEST(ListenerLifetime, ASecondPairListenerOnOneNameTakesItOverAndTheFirstEndsAtOnce) {
  // Two sources on one topic: the first listener has no sender but the map's
  // entry, which the second registration drops.
  ChannelManager manager(make_circuit(1));
  for (const char* name : {"a", "-a", "b", "-b"}) {
    ASSERT_TRUE(manager_add_leaf(manager.shared_circuit, Semiring::Fuzzy, name, Vector{0.5}).ok());
  }
  spawn_pair_listener(Semiring::Fuzzy, manager, 0, 1, "/shared");
  spawn_pair_listener(Semiring::Fuzzy, manager, 2, 3, "/shared");
  const long manager_and_second_listener = 2;
  ASSERT_TRUE(listeners_ended(manager.shared_circuit, manager_and_second_listener));
  manager_sender_for_channel(manager.channel_map, "/shared").send(ChannelMessage{Vector{0.1}, 1.0});
  ASSERT_TRUE(eventually([&] { return stored_value(manager.shared_circuit, 3) == Vector{0.9}; }));
  EXPECT_EQ(stored_value(manager.shared_circuit, 2), Vector{0.1});
  EXPECT_EQ(stored_value(manager.shared_circuit, 0), Vector{0.5});
  EXPECT_EQ(stored_value(manager.shared_circuit, 1), Vector{0.5});
  EXPECT_EQ(manager.pair_listeners.size(), 2u);
}

TEST(ListenerLifetime, AnUnreadNameKeepsItsReadListenerIdleUntilRegisteredAgain) {
  ChannelManager manager(make_circuit(1));
  ASSERT_TRUE(manager_add_leaf(manager.shared_circuit, Semiring::Fuzzy, "x", Vector{0.5}).ok());
  ASSERT_TRUE(spawn_read_listener(Semiring::Fuzzy, manager, 0, "/quiet", false).ok());
  // Idle, not ended: the map's entry is a sender. Its thread holds the circuit.
  EXPECT_EQ(manager.shared_circuit.use_count(), 2);

  // Distinct names accumulate listeners, one entry per call.
  ASSERT_TRUE(spawn_read_listener(Semiring::Fuzzy, manager, 0, "/other", false).ok());
  EXPECT_EQ(manager.shared_circuit.use_count(), 3);

  // The same name again: the listener before ends once the senders obtained
  // before the second call are gone.
  std::optional<ChannelSender> before = manager_sender_for_channel(manager.channel_map, "/other");
  ASSERT_TRUE(spawn_read_listener(Semiring::Fuzzy, manager, 0, "/other", true).ok());
  EXPECT_EQ(manager.read_listeners.size(), 3u);
  EXPECT_EQ(manager.shared_circuit.use_count(), 4);
  before->send(ChannelMessage{Vector{0.2}, 1.0});
  before.reset();
  ASSERT_TRUE(listeners_ended(manager.shared_circuit, 3));
  EXPECT_EQ(stored_value(manager.shared_circuit, 0), Vector{0.2});  // queued first: delivered
  // Only the new listener, which inverts, serves new senders.
  manager_sender_for_channel(manager.channel_map, "/other").send(ChannelMessage{Vector{0.2}, 2.0});
  EXPECT_TRUE(eventually([&] { return stored_value(manager.shared_circuit, 0) == Vector{0.8}; }));

  // Registering the unread name again ends its idle listener at once.
  ChannelReceiver taken_over = register_channel(manager.channel_map, "/quiet");
  EXPECT_TRUE(listeners_ended(manager.shared_circuit, 2));
}

TEST(ListenerLifetime, DroppingTheManagerEndsListenersNoWriterHolds) {
  SharedCircuit circuit = make_circuit(1);
  std::optional<ChannelSender> writer;
  {
    ChannelManager manager(circuit);
    for (const char* name : {"a", "-a", "b", "-b"}) {
      ASSERT_TRUE(manager_add_leaf(circuit, Semiring::Fuzzy, name, Vector{0.5}).ok());
    }
    spawn_pair_listener(Semiring::Fuzzy, manager, 0, 1, "/a");
    spawn_pair_listener(Semiring::Fuzzy, manager, 2, 3, "/b");
    writer = manager_sender_for_channel(manager.channel_map, "/b");
  }
  // "/a" has no sender left; "/b" is held by the writer.
  ASSERT_TRUE(listeners_ended(circuit, 2));
  writer->send(ChannelMessage{Vector{0.4}, 1.0});
  writer.reset();
  ASSERT_TRUE(listeners_ended(circuit, 1));
  EXPECT_EQ(stored_value(circuit, 2), Vector{0.4});  // queued before the end: delivered
}

TEST(ListenerLifetime, APoisonedCircuitEndsTheListenerWithoutEndingTheProcess) {
  ChannelManager manager(make_circuit(1));
  ASSERT_TRUE(manager_add_leaf(manager.shared_circuit, Semiring::Fuzzy, "a", Vector{0.5}).ok());
  ASSERT_TRUE(spawn_read_listener(Semiring::Fuzzy, manager, 0, "/a", false).ok());
  try {
    auto guard = manager.shared_circuit->lock();
    fatal("poisoned on purpose by a test");
  } catch (const FatalError&) {
  }
  ASSERT_TRUE(manager.shared_circuit->poisoned());
  ChannelSender writer = manager_sender_for_channel(manager.channel_map, "/a");
  writer.send(ChannelMessage{Vector{0.1}, 1.0});
  EXPECT_TRUE(listeners_ended(manager.shared_circuit, 1));
  // Its receiver is gone with it: later sends are discarded.
  EXPECT_FALSE(writer.send(ChannelMessage{Vector{0.2}, 2.0}));
}

}  // namespace
}  // namespace tavix
