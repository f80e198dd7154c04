#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channel_probe.h"
#include "channels/listeners.h"
#include "channels/manager.h"
#include "channels_test_support.h"
#include "circuit_probe.h"
#include "kalman_probe.h"
#include "poison_check.h"
#include "support/fatal_error.h"
#include "thread_state.h"
#include "vector_equality.h"

namespace tavix {
namespace {

using testing::capture_stderr;
using testing::eventually;
using testing::FailingThreadStarts;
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
  ASSERT_TRUE(spawn_pair_listener(semiring_, manager_, 0, 1, "/weather/rain").ok());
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
  ASSERT_TRUE(spawn_pair_listener(semiring_, manager_, 0, 1, "/rain").ok());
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
    return KalmanFilterProbe::last_timestamp(circuit->leafs()[0].tracker) == kMessages - 1.0;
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
    ASSERT_TRUE(spawn_pair_listener(Semiring::Boolean, manager, 0, 1, "/b").ok());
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
  EXPECT_FALSE(testing::is_poisoned(*manager.shared_circuit));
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
    Result<ListenerHandle> handle =
        start_categorical_listener(Semiring::Fuzzy, std::move(state), "/colour");
    ASSERT_TRUE(handle.ok());
    manager.categorical_listeners.push_back(std::move(handle).value());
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
  ASSERT_TRUE(spawn_pair_listener(Semiring::Fuzzy, manager, 0, 1, "/a").ok());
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
  ASSERT_TRUE(spawn_pair_listener(Semiring::Fuzzy, manager, 0, 1, "/a").ok());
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
  ASSERT_TRUE(spawn_pair_listener(Semiring::Fuzzy, manager, 0, 1, "/shared").ok());
  ASSERT_TRUE(spawn_pair_listener(Semiring::Fuzzy, manager, 2, 3, "/shared").ok());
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
    ASSERT_TRUE(spawn_pair_listener(Semiring::Fuzzy, manager, 0, 1, "/a").ok());
    ASSERT_TRUE(spawn_pair_listener(Semiring::Fuzzy, manager, 2, 3, "/b").ok());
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
  ASSERT_TRUE(testing::is_poisoned(*manager.shared_circuit));
  ChannelSender writer = manager_sender_for_channel(manager.channel_map, "/a");
  writer.send(ChannelMessage{Vector{0.1}, 1.0});
  EXPECT_TRUE(listeners_ended(manager.shared_circuit, 1));
  // Its receiver is gone with it: later sends are discarded.
  EXPECT_FALSE(writer.send(ChannelMessage{Vector{0.2}, 2.0}));
}

// The three ways of starting a listener on "/a" of a manager over leaves 0, 1.
enum class Kind { Pair, Read, Categorical };

Status start(Kind kind, ChannelManager& manager) {
  switch (kind) {
    case Kind::Pair:
      return spawn_pair_listener(Semiring::Fuzzy, manager, 0, 1, "/a");
    case Kind::Read:
      return spawn_read_listener(Semiring::Fuzzy, manager, 0, "/a", false);
    case Kind::Categorical: {
      // The compile registers the channel first, then starts the thread.
      CategoricalListenerState state{register_channel(manager.channel_map, "/a"), {0, 1},
                                     manager.shared_circuit, 1};
      Result<ListenerHandle> handle =
          start_categorical_listener(Semiring::Fuzzy, std::move(state), "/a");
      if (!handle) return handle.refusal();
      manager.categorical_listeners.push_back(std::move(handle).value());
      return {};
    }
  }
  return Refusal::runtime("unknown kind");
}

TEST(ListenerStart, AFailedStartIsRefusedAndLeavesTheManagerAsItWas) {
  for (Kind kind : {Kind::Pair, Kind::Read, Kind::Categorical}) {
    ChannelManager manager(make_circuit(1));
    for (const char* name : {"a", "-a"}) {
      ASSERT_TRUE(manager_add_leaf(manager.shared_circuit, Semiring::Fuzzy, name, Vector{0.5}).ok());
    }
    ChannelSender before = manager_sender_for_channel(manager.channel_map, "/a");
    Status started;
    capture_stderr([&] {
      FailingThreadStarts failing(1);
      started = start(kind, manager);
    });
    ASSERT_FALSE(started.ok()) << static_cast<int>(kind);
    EXPECT_EQ(started.refusal().kind, Refusal::Kind::FailedStart);
    EXPECT_EQ(started.refusal().message, "failed to spawn thread");
    EXPECT_EQ(manager.shared_circuit.use_count(), 1) << "the listener state was not released";
    EXPECT_TRUE(manager.pair_listeners.empty());
    EXPECT_TRUE(manager.read_listeners.empty());
    EXPECT_TRUE(manager.categorical_listeners.empty());
    if (kind != Kind::Categorical) {
      // Pair and read listeners register their channel only once running.
      EXPECT_TRUE(
          ChannelProbe::same_channel(manager_sender_for_channel(manager.channel_map, "/a"), before));
    }
    // The failure was the system's, not the manager's: the next start works.
    ASSERT_TRUE(start(kind, manager).ok());
    manager_sender_for_channel(manager.channel_map, "/a").send(ChannelMessage{Vector{0.25}, 1.0});
    EXPECT_TRUE(eventually([&] { return stored_value(manager.shared_circuit, 0) == Vector{0.25}; }));
  }
}

// Leaves refuse (Value) an empty vector under ProbGradient and a width that
// is neither 1 nor value_size: the listener skips such messages, says so once
// per channel, and goes on with the next message.
TEST(ListenerSkips, AMessageTheLeafRefusesIsToldOncePerChannel) {
  struct Case {
    Semiring semiring;
    size_t value_size;
    Kind kind;
    uint32_t leaf;  // the read listener's leaf; 5 names none
    uint32_t width;  // the categorical listener's slice width
    std::vector<std::vector<double>> messages;
    int lines;                   // lines on standard error
    std::optional<Vector> leaf0;  // stored in leaf 0 afterwards, when fed
  };
  const Case cases[] = {
      {Semiring::ProbGradient, 3, Kind::Pair, 0, 1, {{}, {}, {0.3}}, 1, Vector{0.3, 1.0, 0.0}},
      {Semiring::ProbGradient, 3, Kind::Read, 0, 1, {{}, {0.4}, {}}, 1, Vector{0.4, 1.0, 0.0}},
      {Semiring::ProbGradient, 3, Kind::Read, 5, 1, {{0.4}, {0.4}}, 0, std::nullopt},  // no such leaf: silent
      {Semiring::ProbGradient, 3, Kind::Categorical, 0, 0, {{0.1}, {0.2}}, 1, std::nullopt},  // empty slices
      {Semiring::ProbGradient, 3, Kind::Categorical, 0, 1, {{}, {0.6, 0.1}}, 0, Vector{0.6, 1.0, 0.0}},
      // Widths 3 and 4 fit no batch of two; 1 stands for every slot.
      {Semiring::Fuzzy, 2, Kind::Pair, 0, 1, {{0.1, 0.2, 0.3}, {0.1, 0.2, 0.3, 0.4}, {0.4, 0.5}}, 1,
       Vector{0.4, 0.5}},
      {Semiring::Fuzzy, 2, Kind::Read, 0, 1, {{0.7}, {0.1, 0.2, 0.3}}, 1, Vector{0.7}},
      {Semiring::Fuzzy, 2, Kind::Categorical, 0, 3, {{0.1, 0.2, 0.3, 0.4, 0.5, 0.6}}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    ChannelManager manager(make_circuit(c.value_size));
    for (const char* name : {"a", "-a"}) {
      ASSERT_TRUE(manager_add_leaf(manager.shared_circuit, c.semiring, name, Vector{0.5}).ok());
    }
    const Vector start_value = stored_value(manager.shared_circuit, 0);
    std::string text = capture_stderr([&] {
      switch (c.kind) {
        case Kind::Pair:
          ASSERT_TRUE(spawn_pair_listener(c.semiring, manager, 0, 1, "/a").ok());
          break;
        case Kind::Read:
          ASSERT_TRUE(spawn_read_listener(c.semiring, manager, c.leaf, "/a", false).ok());
          break;
        case Kind::Categorical: {
          CategoricalListenerState state{register_channel(manager.channel_map, "/a"), {0, 1},
                                         manager.shared_circuit, c.width};
          Result<ListenerHandle> handle =
              start_categorical_listener(c.semiring, std::move(state), "/a");
          ASSERT_TRUE(handle.ok());
          manager.categorical_listeners.push_back(std::move(handle).value());
          break;
        }
      }
      {
        ChannelSender sender = manager_sender_for_channel(manager.channel_map, "/a");
        double time = 1.0;
        for (const std::vector<double>& m : c.messages) {
          sender.send(ChannelMessage{Vector(std::span<const double>(m)), time++});
        }
      }
      manager.channel_map.clear();
      // Drained and ended: every message was handled.
      ASSERT_TRUE(testing::listeners_ended(manager.shared_circuit, 1));
    });
    const std::string line = "tavix: skipping messages on channel '/a' that its leaves refuse: ";
    size_t newlines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(newlines, static_cast<size_t>(c.lines)) << text;
    EXPECT_EQ(text.rfind(line, 0) == 0, c.lines == 1) << text;
    EXPECT_EQ(stored_value(manager.shared_circuit, 0), c.leaf0.value_or(start_value)) << text;
    EXPECT_FALSE(testing::is_poisoned(*manager.shared_circuit));
  }
}

// Batches: a listener that finds many messages queued applies them all under
// one hold of the lock. Each message must still be applied as if it came
// alone: in order, with the same rates, change times and dirty marks as
// update_leaf called once per message.
enum class FeedKind { Read, ReadInverted, Pair, Categorical };

struct BatchCase {
  const char* name;
  FeedKind kind;
  std::vector<ChannelMessage> messages;
};

// Three leaves at 0.5 (Fuzzy, value_size 1), each under its own target, with
// the dirty set emptied, so that marks come only from the messages.
SharedCircuit batch_circuit() {
  SharedCircuit circuit = make_circuit(1);
  auto c = circuit->lock();
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_TRUE(c->add_leaf(Semiring::Fuzzy, Vector{0.5}, 1.0, name).ok());
  }
  EXPECT_TRUE(c->add_sum_product({{0}}, "/a").ok());
  EXPECT_TRUE(c->add_sum_product({{1}}, "/b").ok());
  EXPECT_TRUE(c->add_sum_product({{2}}, "/c").ok());
  EXPECT_TRUE(c->update(Semiring::Fuzzy).ok());
  EXPECT_TRUE(ReactiveCircuitProbe::dirty_nodes(*c).empty());
  return circuit;
}

// What the listener of `kind` does with one message, written out by hand.
void apply_alone(ReactiveCircuit& c, FeedKind kind, const ChannelMessage& m) {
  auto minus = [](const Vector& v) {
    Vector r(v.size());
    for (size_t i = 0; i < v.size(); ++i) r.mutable_data()[i] = 1.0 - v[i];
    return r;
  };
  switch (kind) {
    case FeedKind::Read:
      (void)c.update_leaf(Semiring::Fuzzy, 1, m.values, m.timestamp);
      break;
    case FeedKind::ReadInverted:
      (void)c.update_leaf(Semiring::Fuzzy, 1, minus(m.values), m.timestamp);
      break;
    case FeedKind::Pair:
      if (c.update_leaf(Semiring::Fuzzy, 0, m.values, m.timestamp).ok()) {
        (void)c.update_leaf(Semiring::Fuzzy, 2, minus(m.values), m.timestamp);
      }
      break;
    case FeedKind::Categorical:
      for (uint32_t d = 0; d < 3 && d < m.values.size(); ++d) {
        if (!c.update_leaf(Semiring::Fuzzy, d, Vector{m.values[d]}, m.timestamp).ok()) break;
      }
      break;
  }
}

// Runs the listener of `kind` on this thread over a channel that already
// holds every message and has no sender left: one batch, then the end.
void listen_to_queued(FeedKind kind, const SharedCircuit& circuit,
                      const std::vector<ChannelMessage>& messages) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  for (const ChannelMessage& m : messages) ASSERT_TRUE(sender.send(m));
  { ChannelSender gone = std::move(sender); }
  switch (kind) {
    case FeedKind::Read:
    case FeedKind::ReadInverted:
      listen_read(Semiring::Fuzzy,
                  ReadListenerState{std::move(receiver), circuit, 1, kind == FeedKind::ReadInverted},
                  "/batch");
      break;
    case FeedKind::Pair:
      listen_pair(Semiring::Fuzzy, PairListenerState{std::move(receiver), circuit, 0, 2}, "/batch");
      break;
    case FeedKind::Categorical:
      listen_categorical(Semiring::Fuzzy,
                         CategoricalListenerState{std::move(receiver), {0, 1, 2}, circuit, 1},
                         "/batch");
      break;
  }
}

TEST(ListenerBatch, AppliesQueuedMessagesInOrderAsIfEachCameAlone) {
  // Times are irregular so that the rates depend on the order of arrival; a
  // step under 0.001 changes nothing; a message two wide is refused by a leaf
  // of value_size 1 and skipped while the rest still applies.
  const std::vector<BatchCase> cases = {
      {"read", FeedKind::Read,
       {{Vector{0.2}, 10.0}, {Vector{0.2005}, 10.5}, {Vector{0.9}, 11.0}, {Vector{0.3, 0.3}, 11.2},
        {Vector{0.4}, 13.5}, {Vector{0.6}, 13.6}}},
      {"read inverted", FeedKind::ReadInverted,
       {{Vector{0.1}, 1.0}, {Vector{0.7}, 1.25}, {Vector{0.7}, 2.0}, {Vector{0.35}, 7.0}}},
      {"read, nothing changes", FeedKind::Read, {{Vector{0.5004}, 3.0}, {Vector{0.4996}, 4.0}}},
      {"pair", FeedKind::Pair,
       {{Vector{0.2}, 5.0}, {Vector{0.8}, 5.1}, {Vector{0.1, 0.2}, 5.2}, {Vector{0.25}, 9.0}}},
      {"categorical", FeedKind::Categorical,
       {{Vector{0.1, 0.2, 0.3}, 1.0}, {Vector{0.9, 0.2}, 2.0}, {Vector{0.4, 0.5, 0.6}, 2.5},
        {Vector{0.7}, 4.0}}},
  };
  for (const BatchCase& test : cases) {
    SCOPED_TRACE(test.name);
    SharedCircuit alone = batch_circuit();
    {
      auto c = alone->lock();
      for (const ChannelMessage& m : test.messages) apply_alone(*c, test.kind, m);
    }
    SharedCircuit batched = batch_circuit();
    capture_stderr([&] { listen_to_queued(test.kind, batched, test.messages); });
    auto a = alone->lock();
    auto b = batched->lock();
    EXPECT_EQ(ReactiveCircuitProbe::dirty_nodes(*b), ReactiveCircuitProbe::dirty_nodes(*a));
    for (uint32_t leaf = 0; leaf < 3; ++leaf) {
      SCOPED_TRACE(leaf);
      const Leaf& want = a->leafs()[leaf];
      const Leaf& got = b->leafs()[leaf];
      EXPECT_EQ(got.value, want.value);
      EXPECT_EQ(got.rate, want.rate);
      EXPECT_EQ(KalmanFilterProbe::last_timestamp(got.tracker), KalmanFilterProbe::last_timestamp(want.tracker));
    }
  }
}

TEST(ListenerBatch, TheLastMessageWinsAndMovesTheRate) {
  // By hand: the leaf ends at the last value sent, changed at its time; the
  // other leaves and targets are untouched.
  SharedCircuit circuit = batch_circuit();
  listen_to_queued(FeedKind::Read, circuit,
                   {{Vector{0.2}, 1.0}, {Vector{0.9}, 2.0}, {Vector{0.3}, 3.0}, {Vector{0.6}, 4.0}});
  auto c = circuit->lock();
  EXPECT_EQ(c->leafs()[1].value, Vector{0.6});
  EXPECT_EQ(KalmanFilterProbe::last_timestamp(c->leafs()[1].tracker), 4.0);
  EXPECT_EQ(c->leafs()[0].value, Vector{0.5});
  EXPECT_EQ(ReactiveCircuitProbe::dirty_nodes(*c).size(), 1u);
}

TEST(ListenerBatch, ReportsTheFirstRefusedMessageOfABatchOnce) {
  SharedCircuit circuit = batch_circuit();
  std::string text = capture_stderr([&] {
    listen_to_queued(FeedKind::Read, circuit,
                     {{Vector{0.3, 0.3}, 1.0}, {Vector{0.2}, 2.0}, {Vector{0.1, 0.1, 0.1}, 3.0}});
  });
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("tavix: skipping messages on channel '/batch'"), std::string::npos) << text;
  EXPECT_NE(text.find("2"), std::string::npos) << text;
  EXPECT_EQ(stored_value(circuit, 1), Vector{0.2});
}

// Between messages a listener watches its channel for a moment before it
// sleeps. An idle one must end up asleep (using no processor), still apply
// the next message, and end once its channel closes.
TEST(ListenerIdle, FallsAsleepAndStillAppliesTheNextMessage) {
  SharedCircuit circuit = batch_circuit();
  auto [sender, receiver] = make_channel<ChannelMessage>();
  std::atomic<pid_t> tid{0};
  std::atomic<bool> ended{false};
  std::thread listener([&, r = std::move(receiver)]() mutable {
    tid = testing::current_thread_id();
    listen_read(Semiring::Fuzzy, ReadListenerState{std::move(r), circuit, 1, false}, "/idle");
    ended = true;
  });
  const std::vector<ChannelMessage> messages = {
      {Vector{0.25}, 2.0}, {Vector{0.75}, 3.0}, {Vector{0.125}, 4.0}};
  for (const ChannelMessage& m : messages) {
    SCOPED_TRACE(m.timestamp);
    ASSERT_TRUE(eventually([&] { return tid != 0 && testing::thread_asleep(tid); }));
    ASSERT_TRUE(sender.send(m));
    ASSERT_TRUE(eventually([&] { return last_change(circuit, 1) == m.timestamp; }));
    EXPECT_EQ(stored_value(circuit, 1), m.values);
  }
  ASSERT_TRUE(eventually([&] { return testing::thread_asleep(tid); }));
  { ChannelSender gone = std::move(sender); }
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
  listener.join();
}

}  // namespace
}  // namespace tavix
