#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/ipc.h"
#include "channels/listeners.h"
#include "channels/manager.h"
#include "channels/timed_writer.h"
#include "channels_test_support.h"
#include "poison_check.h"
#include "support/fatal_error.h"
#include "vector_equality.h"

namespace tavix {
namespace {

using testing::capture_stderr;
using testing::eventually;
using testing::FailingThreadStarts;
using testing::make_circuit;
using testing::next_message;
using testing::stored_value;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::chrono::steady_clock::time_point already_passed() { return std::chrono::steady_clock::now(); }

SharedVectorHandle shared(Vector value) { return std::make_shared<SharedVector>(std::move(value)); }

// Stored logarithms come back through exp: equal up to rounding.
bool nearly(const Vector& got, const Vector& want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::fabs(got[i] - want[i]) > 1e-12) return false;
  }
  return true;
}

void set(const SharedVectorHandle& handle, Vector value) { *handle->lock() = std::move(value); }

// The frequency's period, which the case tables always expect to exist.
CheckedFrequency checked(double frequency) {
  Result<CheckedFrequency> result = check_frequency(frequency);
  if (!result) ADD_FAILURE() << frequency << " refused: " << result.refusal().message;
  return result ? result.value() : check_frequency(1.0).value();
}

TEST(CheckFrequency, RoundsThePeriodToTheNearestNanosecondTiesToEven) {
  struct Case {
    double frequency;
    Period period;
  };
  const Case cases[] = {
      {3.0, {0, 333'333'333}},
      {7.0, {0, 142'857'143}},         // 142857142.857... rounds up
      {0.5, {2, 0}},
      {1.0, {1, 0}},
      {1024.0, {0, 976'562}},          // exactly 976562.5: to the even one below
      {1024.0 / 3.0, {0, 2'929'688}},  // exactly 2929687.5: to the even one above
      {1073741824.0, {0, 1}},          // 2^-30 s = 0.93 ns
      {2147483648.0, {0, 0}},          // 2^-31 s = 0.47 ns
      {1e10, {0, 0}},
      {kInf, {0, 0}},
  };
  for (const Case& c : cases) {
    CheckedFrequency frequency = checked(c.frequency);
    EXPECT_EQ(frequency.period().seconds, c.period.seconds) << c.frequency;
    EXPECT_EQ(frequency.period().nanoseconds, c.period.nanoseconds) << c.frequency;
  }
}

TEST(CheckFrequency, RefusesAFrequencyWithoutPeriod) {
  const std::string negative = "cannot convert float seconds to Duration: value is negative";
  const std::string too_big = "cannot convert float seconds to Duration: value is either too big or NaN";
  struct Case {
    double frequency;
    const std::string& text;
  };
  // The minus sign decides, also where 1/f has none (-inf gives -0.0) or
  // is no number of seconds (-0.0 gives -inf). 2^-64 itself has a period of
  // exactly 2^64 seconds, one too many; 0 has an infinite one.
  const Case cases[] = {{-0.0, negative},   {-1.0, negative},  {-1e-20, negative},
                        {-kInf, negative},  {-1e300, negative}, {0.0, too_big},
                        {kNaN, too_big},    {-kNaN, too_big},  {1e-20, too_big},
                        {std::ldexp(1.0, -64), too_big}};
  for (const Case& c : cases) {
    Result<CheckedFrequency> result = check_frequency(c.frequency);
    ASSERT_FALSE(result.ok()) << c.frequency;
    EXPECT_EQ(result.refusal().kind, Refusal::Kind::Value) << c.frequency;
    EXPECT_EQ(result.refusal().message, c.text) << c.frequency;
  }
}

// add_timed_writer, which the cases expect to start a writer.
SharedVectorHandle add_writer(Semiring semiring, ChannelManager& manager, std::string_view channel,
                              double frequency) {
  Result<SharedVectorHandle> result = add_timed_writer(semiring, manager, channel, checked(frequency));
  if (!result) {
    ADD_FAILURE() << channel << " refused: " << result.refusal().message;
    return shared(Vector{});
  }
  return result.value();
}

// A writer, not started yet, on a channel whose receiver the test holds.
struct Fixture {
  Fixture(double frequency, Vector initial)
      : ends(make_channel<ChannelMessage>()), value(shared(std::move(initial))) {
    writer.emplace(std::move(ends.first), checked(frequency), value, "/test");
  }

  std::pair<ChannelSender, ChannelReceiver> ends;
  ChannelReceiver& receiver = ends.second;
  SharedVectorHandle value;
  std::optional<TimedWriter> writer;
};

TEST(TimedWriter, SendsAtOnceThenEveryPeriodWhatTheSharedVectorHolds) {
  Fixture f(50.0, Vector{0.1});
  EXPECT_FALSE(f.writer->running());
  ASSERT_TRUE(f.writer->start().ok());
  EXPECT_TRUE(f.writer->running());
  auto first = next_message(f.receiver);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->values, Vector{0.1});

  set(f.value, Vector{0.4, 0.6, 0.8});  // another length is sent as it is
  std::optional<ChannelMessage> later;
  ASSERT_TRUE(eventually([&] {
    later = next_message(f.receiver);
    return later && later->values == Vector{0.4, 0.6, 0.8};
  }));
  EXPECT_GE(later->timestamp, first->timestamp);
  EXPECT_TRUE(f.writer->stop().ok());
  EXPECT_FALSE(f.writer->running());
  EXPECT_TRUE(f.writer->stop().ok());  // stopped is final; a second stop does nothing
}

TEST(TimedWriter, StopsAtOnceWhateverThePeriod) {
  // 1e-6 Hz waits 11 days between sends; 1e-18 Hz lies beyond the monotonic
  // clock's range; an infinite frequency sends back to back. Each stop must
  // return without waiting for the period.
  for (double frequency : {1e-6, 1e-18, kInf, 1e10}) {
    Fixture f(frequency, Vector{0.5});
    ASSERT_TRUE(f.writer->start().ok());
    ASSERT_TRUE(next_message(f.receiver).has_value()) << frequency;
    EXPECT_TRUE(f.writer->stop().ok());
    EXPECT_FALSE(f.writer->running());
  }
}

TEST(TimedWriter, ZeroPeriodSendsBackToBack) {
  Fixture f(kInf, Vector{0.5});
  ASSERT_TRUE(f.writer->start().ok());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(next_message(f.receiver).has_value());
  EXPECT_TRUE(f.writer->stop().ok());
}

TEST(TimedWriter, AStoppedAndDroppedWriterReleasesItsSender) {
  Fixture f(1000.0, Vector{0.5});
  ASSERT_TRUE(f.writer->start().ok());
  ASSERT_TRUE(next_message(f.receiver).has_value());
  f.writer.reset();  // stops, joins, releases the last sender of the channel
  while (f.receiver.recv_until(already_passed()).status == RecvStatus::Received) {
  }
  EXPECT_EQ(f.receiver.recv_until(already_passed()).status, RecvStatus::Closed);
  set(f.value, Vector{0.9});  // the shared vector outlives its writer
  EXPECT_EQ(*f.value->lock(), Vector{0.9});
}

TEST(TimedWriter, AThreadEndedByAFatalErrorFailsTheStop) {
  Fixture f(1000.0, Vector{0.5});
  try {
    auto guard = f.value->lock();
    fatal("poisoned on purpose by a test");
  } catch (const FatalError&) {
  }
  ASSERT_TRUE(f.writer->start().ok());  // the thread's first lock of the shared vector fails
  Status stopped = f.writer->stop();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.refusal().kind, Refusal::Kind::FailedStart);
  EXPECT_EQ(stopped.refusal().message, "Could not join with writer thread!");
  EXPECT_FALSE(f.writer->running());
  f.writer.reset();  // a stopped writer's drop only releases what it holds
  EXPECT_EQ(f.receiver.recv_until(already_passed()).status, RecvStatus::Closed);
}

TEST(StopTimedWriters, StopsEveryWriterThenReportsTheFirstFailure) {
  std::vector<ChannelReceiver> receivers;
  std::vector<TimedWriter> writers;
  for (int i = 0; i < 3; ++i) {
    auto [sender, receiver] = make_channel<ChannelMessage>();
    SharedVectorHandle value = shared(Vector{0.5});
    if (i == 1) {
      try {
        auto guard = value->lock();
        fatal("poisoned on purpose by a test");
      } catch (const FatalError&) {
      }
    }
    writers.emplace_back(std::move(sender), checked(1000.0), value);
    ASSERT_TRUE(writers.back().start().ok());
    receivers.push_back(std::move(receiver));
  }
  Status stopped = stop_timed_writers(writers);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.refusal().message, "Could not join with writer thread!");
  EXPECT_TRUE(writers.empty());
  // Every writer is gone, with its sender: each channel is closed.
  for (ChannelReceiver& receiver : receivers) {
    while (receiver.recv_until(already_passed()).status == RecvStatus::Received) {
    }
    EXPECT_EQ(receiver.recv_until(already_passed()).status, RecvStatus::Closed);
  }
  EXPECT_TRUE(stop_timed_writers(writers).ok());  // nothing left: nothing happens
}

TEST(TimedWriter, DroppingAFailedRunningWriterDoesNotThrow) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  SharedVectorHandle value = shared(Vector{0.5});
  try {
    auto guard = value->lock();
    fatal("poisoned on purpose by a test");
  } catch (const FatalError&) {
  }
  {
    TimedWriter writer(std::move(sender), checked(1.0), value);
    ASSERT_TRUE(writer.start().ok());
  }
  SUCCEED();
}

TEST(AddTimedWriter, StartsFromTheMatchingLeafAsAProbability) {
  struct Case {
    Semiring semiring;
    std::string channel;
    Vector initial;
  };
  const Case cases[] = {
      {Semiring::LogProb, "/rain", Vector{0.0, 0.25}},  // stored as -inf and ln 0.25
      {Semiring::LogProb, "rain", Vector{0.0, 0.25}},
      {Semiring::LogProb, "//rain", Vector{0.0, 0.0}},  // one slash only is dropped
      {Semiring::LogProb, "/snow", Vector{0.0, 0.0}},
      {Semiring::Boolean, "/rain", Vector{0.0, 1.0}},
      {Semiring::Fuzzy, "/rain", Vector{0.0, 0.25}},
      {Semiring::Fuzzy, "/-rain", Vector{1.0, 0.75}},
  };
  for (const Case& c : cases) {
    ChannelManager manager(make_circuit(2));
    for (const char* name : {"rain", "-rain", "rain"}) {
      Vector p = name[0] == '-' ? Vector{1.0, 0.75} : Vector{0.0, 0.25};
      ASSERT_TRUE(manager_add_leaf(manager.shared_circuit, c.semiring, name, p).ok());
    }
    ChannelReceiver receiver = register_channel(manager.channel_map, c.channel);
    SharedVectorHandle value = add_writer(c.semiring, manager, c.channel, 1.0);
    EXPECT_TRUE(nearly(*value->lock(), c.initial)) << semiring_name(c.semiring) << " " << c.channel;
    auto first = next_message(receiver);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(nearly(first->values, c.initial));
    ASSERT_EQ(manager.timed_writers.size(), 1u);
    EXPECT_TRUE(manager.timed_writers[0].running());
  }
}

TEST(AddTimedWriter, RegistersAnUnknownChannel) {
  ChannelManager manager(make_circuit(1));
  add_writer(Semiring::Fuzzy, manager, "/nobody", 100.0);
  EXPECT_EQ(manager.channel_map.count("/nobody"), 1u);
  EXPECT_TRUE(stop_timed_writers(manager.timed_writers).ok());
  EXPECT_TRUE(manager.timed_writers.empty());
}

TEST(AddTimedWriter, FeedsAReadListenerOfItsChannel) {
  ChannelManager manager(make_circuit(1));
  ASSERT_TRUE(manager_add_leaf(manager.shared_circuit, Semiring::Fuzzy, "x", Vector{0.5}).ok());
  ASSERT_TRUE(spawn_read_listener(Semiring::Fuzzy, manager, 0, "/feed", false).ok());
  SharedVectorHandle value =
      add_writer(Semiring::Fuzzy, manager, "/feed", 200.0);
  set(value, Vector{0.9});
  EXPECT_TRUE(eventually([&] { return stored_value(manager.shared_circuit, 0) == Vector{0.9}; }));
  // Two writers on one channel both send.
  SharedVectorHandle other =
      add_writer(Semiring::Fuzzy, manager, "/feed", 150.0);
  set(value, Vector{0.9});
  set(other, Vector{0.1});
  EXPECT_TRUE(eventually([&] { return stored_value(manager.shared_circuit, 0) == Vector{0.1}; }));
  set(other, Vector{0.9});
  set(value, Vector{0.2});
  EXPECT_TRUE(eventually([&] { return stored_value(manager.shared_circuit, 0) == Vector{0.2}; }));
}

TEST(AddTimedWriter, MadeBeforeARegistrationItKeepsItsOldChannel) {
  ChannelManager manager(make_circuit(1));
  for (const char* name : {"old", "new"}) {
    ASSERT_TRUE(manager_add_leaf(manager.shared_circuit, Semiring::Fuzzy, name, Vector{0.5}).ok());
  }
  ASSERT_TRUE(spawn_read_listener(Semiring::Fuzzy, manager, 0, "/feed", false).ok());
  SharedVectorHandle early = add_writer(Semiring::Fuzzy, manager, "/feed", kInf);
  ASSERT_TRUE(spawn_read_listener(Semiring::Fuzzy, manager, 1, "/feed", false).ok());
  SharedVectorHandle late = add_writer(Semiring::Fuzzy, manager, "/feed", kInf);
  set(early, Vector{0.1});
  set(late, Vector{0.9});
  EXPECT_TRUE(eventually([&] { return stored_value(manager.shared_circuit, 0) == Vector{0.1}; }));
  EXPECT_TRUE(eventually([&] { return stored_value(manager.shared_circuit, 1) == Vector{0.9}; }));
  // The early writer never reaches the new listener, nor the late one the old.
  EXPECT_TRUE(stop_timed_writers(manager.timed_writers).ok());
  EXPECT_EQ(stored_value(manager.shared_circuit, 0), Vector{0.1});
  EXPECT_EQ(stored_value(manager.shared_circuit, 1), Vector{0.9});
  // Without its writer the old channel has no sender left: its listener ends.
  EXPECT_TRUE(testing::listeners_ended(manager.shared_circuit, 2));
}

TEST(StopTimedWriters, AfterTheStopNothingIsSentAndTheSharedVectorStillWorks) {
  ChannelManager manager(make_circuit(1));
  ChannelReceiver receiver = register_channel(manager.channel_map, "/out");
  SharedVectorHandle value = add_writer(Semiring::Fuzzy, manager, "/out", kInf);
  ASSERT_TRUE(next_message(receiver).has_value());
  EXPECT_TRUE(stop_timed_writers(manager.timed_writers).ok());
  EXPECT_TRUE(manager.timed_writers.empty());
  EXPECT_TRUE(stop_timed_writers(manager.timed_writers).ok());  // the second call finds nothing
  // The thread is joined, so whatever it sent is queued by now.
  while (receiver.recv_until(already_passed()).status == RecvStatus::Received) {
  }
  set(value, Vector{0.7, 0.3});
  EXPECT_EQ(*value->lock(), (Vector{0.7, 0.3}));
  // The map's entry keeps the channel open, yet nothing arrives.
  EXPECT_EQ(receiver.recv_until(already_passed()).status, RecvStatus::TimedOut);
}

TEST(AddTimedWriter, DroppingTheManagerStopsItsWritersAndEndsItsListeners) {
  SharedCircuit circuit = make_circuit(1);
  {
    ChannelManager manager(circuit);
    ASSERT_TRUE(manager_add_leaf(circuit, Semiring::Fuzzy, "x", Vector{0.5}).ok());
    ASSERT_TRUE(spawn_read_listener(Semiring::Fuzzy, manager, 0, "/feed", false).ok());
    add_writer(Semiring::Fuzzy, manager, "/feed", kInf);
  }
  // The writer was joined, so no sender is left and the listener drains and ends.
  EXPECT_TRUE(testing::listeners_ended(circuit, 1));
}

TEST(TimedWriter, AFailedStartIsRefusedAndLeavesItStopped) {
  Fixture f(100.0, Vector{0.5});
  Status started;
  capture_stderr([&] {
    FailingThreadStarts failing(1);
    started = f.writer->start();
  });
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.refusal().kind, Refusal::Kind::FailedStart);
  EXPECT_EQ(started.refusal().message, "failed to spawn thread");
  EXPECT_FALSE(f.writer->running());
  EXPECT_TRUE(f.writer->stop().ok());  // nothing to stop
  EXPECT_EQ(f.value.use_count(), 2);   // the thread's handle of the vector is gone
  // The writer may be started once the system lets it.
  ASSERT_TRUE(f.writer->start().ok());
  EXPECT_TRUE(next_message(f.receiver).has_value());
}

TEST(AddTimedWriter, AFailedStartAddsNoWriter) {
  ChannelManager manager(make_circuit(1));
  ChannelReceiver receiver = register_channel(manager.channel_map, "/out");
  Result<SharedVectorHandle> added = Refusal::value("not called");
  capture_stderr([&] {
    FailingThreadStarts failing(1);
    added = add_timed_writer(Semiring::Fuzzy, manager, "/out", checked(1000.0));
  });
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.refusal().kind, Refusal::Kind::FailedStart);
  EXPECT_EQ(added.refusal().message, "failed to spawn thread");
  EXPECT_TRUE(manager.timed_writers.empty());
  EXPECT_FALSE(testing::is_poisoned(*manager.shared_circuit));
  // Nothing is left that sends: the map's entry is the channel's only sender.
  EXPECT_EQ(receiver.recv_until(already_passed()).status, RecvStatus::TimedOut);
  manager.channel_map.clear();
  EXPECT_EQ(receiver.recv_until(already_passed()).status, RecvStatus::Closed);
}

}  // namespace
}  // namespace tavix
