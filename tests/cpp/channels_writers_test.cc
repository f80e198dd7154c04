/*
 * Tests the helpers that turn values or a distribution into messages on channels. writer_send
 * stamps a message with the given timestamp, or with wall-clock seconds when none is given.
 * number_fan_out sends each sink a 0/1 vector of strict comparisons against that sink's threshold.
 * density_fan_out sends each sink distribution_cdf at its threshold, or the complement for sinks
 * that want greater values. Each fan-out call puts one timestamp on all its messages, and sends
 * nobody receives raise no error. normal_cdf follows a polynomial approximation of erf, so at the
 * mean it gives 0.5000000005 rather than 0.5.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "channels/ipc.h"
#include "channels/writers.h"
#include "vector_equality.h"

namespace tavix {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::chrono::steady_clock::time_point already_passed() { return std::chrono::steady_clock::now(); }

// NaN-aware comparison of a result with the expected entries.
void expect_entries(const Vector& got, const std::vector<double>& want, double tolerance,
                    const std::string& label) {
  // ASSERT_EQ inside a void helper returns only from the helper. On a length mismatch the
  // per-entry checks are skipped, but the calling test goes on.
  ASSERT_EQ(got.size(), want.size()) << label;
  for (size_t i = 0; i < want.size(); ++i) {
    // NaN never compares equal to itself, so an expected NaN is checked with isnan. A tolerance of
    // 0 demands exact equality, as the 0/1 comparison results need.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << label << " entry " << i << " is " << got[i];
    } else if (tolerance == 0.0) {
      EXPECT_EQ(got[i], want[i]) << label << " entry " << i;
    } else {
      EXPECT_NEAR(got[i], want[i], tolerance) << label << " entry " << i;
    }
  }
}

// Sinks on fresh channels whose receivers the test keeps.
struct Fan {
  // sinks[i] and receivers[i] are the two ends of one channel; take(i) reads what was sent to
  // sinks[i].
  std::vector<ComparisonSink> sinks;
  std::vector<ChannelReceiver> receivers;

  void add(double threshold, bool greater) {
    auto [sender, receiver] = make_channel<ChannelMessage>();
    sinks.push_back(ComparisonSink{threshold, greater, std::move(sender)});
    receivers.push_back(std::move(receiver));
  }
  // take polls without waiting and records a failure if nothing arrived. It then returns an empty
  // message, so the caller's size check fails instead of dereferencing nothing.
  ChannelMessage take(size_t sink) {
    auto got = receivers.at(sink).recv_until(already_passed());
    EXPECT_EQ(got.status, RecvStatus::Received);
    return got.message.value_or(ChannelMessage{});
  }
};

TEST(NumberFanOut, StrictComparisonsPerSink) {
  struct Case {
    double threshold;
    bool greater;
    std::vector<double> values;
    std::vector<double> sent;
  };
  // Comparisons are strict: 0.5 against a threshold of 0.5 gives 0 in both directions, and NaN
  // gives 0 for both > and <. Infinities compare normally: +inf > 30 gives 1 and -inf gives 0.
  // Even an empty input sends a message, an empty one, since take expects Received.
  const Case cases[] = {
      {0.5, true, {0.7, 0.5, kNaN}, {1.0, 0.0, 0.0}},
      {0.5, false, {0.7, 0.5, kNaN}, {0.0, 0.0, 0.0}},
      {0.5, false, {0.2}, {1.0}},
      {30.0, true, {31.0, 29.0, kInf, -kInf}, {1.0, 0.0, 1.0, 0.0}},
      {30.0, false, {}, {}},
  };
  for (const Case& c : cases) {
    Fan fan;
    fan.add(c.threshold, c.greater);
    number_fan_out(fan.sinks, Vector(std::span<const double>(c.values)), 5.0);
    expect_entries(fan.take(0).values, c.sent, 0.0,
                   (c.greater ? "> " : "< ") + std::to_string(c.threshold));
  }
}

TEST(NumberFanOut, OneMessagePerSinkInOrderWithOneTimestamp) {
  Fan fan;
  fan.add(30.0, true);
  fan.add(40.0, false);
  // With no timestamp given, both sinks must still carry equal stamps, so the clock value is
  // shared across the whole call.
  number_fan_out(fan.sinks, Vector{35.0, 45.0}, std::nullopt);
  ChannelMessage above = fan.take(0);
  ChannelMessage below = fan.take(1);
  expect_entries(above.values, {1.0, 1.0}, 0.0, "> 30");
  expect_entries(below.values, {1.0, 0.0}, 0.0, "< 40");
  EXPECT_EQ(above.timestamp, below.timestamp);
}

TEST(FanOut, AGivenTimestampGoesUnchangedOnEveryMessage) {
  // Negative, zero, large and NaN stamps all pass through unchanged in both fan-outs; NaN is
  // checked with isnan.
  for (double timestamp : {-5.0, 0.0, 1.7e9, kNaN}) {
    Fan numbers;
    numbers.add(1.0, true);
    numbers.add(1.0, false);
    number_fan_out(numbers.sinks, Vector{2.0}, timestamp);
    Fan densities;
    densities.add(1.0, true);
    densities.add(2.0, false);
    density_fan_out(densities.sinks, ExponentialDistribution{Vector{1.0}}, timestamp);
    for (Fan* fan : {&numbers, &densities}) {
      for (size_t sink = 0; sink < 2; ++sink) {
        double got = fan->take(sink).timestamp;
        if (std::isnan(timestamp)) {
          EXPECT_TRUE(std::isnan(got)) << "sink " << sink;
        } else {
          EXPECT_EQ(got, timestamp) << "sink " << sink;
        }
      }
    }
  }
}

// With no sinks the calls must simply return; there is no channel to check.
TEST(FanOut, NoSinksSendNothingAndReportNothing) {
  const std::vector<ComparisonSink> none;
  number_fan_out(none, Vector{1.0, 2.0}, std::nullopt);
  density_fan_out(none, NormalDistribution{Vector{0.0}, Vector{1.0}}, std::nullopt);
  density_fan_out(none, UniformDistribution{Vector{0.0}, Vector{1.0}}, 3.0);
}

TEST(WriterSend, AGivenTimestampIsUsedUnchanged) {
  for (double timestamp : {-5.0, 0.0, 1.7e9, kNaN}) {
    auto [sender, receiver] = make_channel<ChannelMessage>();
    writer_send(sender, Vector{0.3}, timestamp);
    auto got = receiver.recv_until(already_passed());
    ASSERT_EQ(got.status, RecvStatus::Received);
    if (std::isnan(timestamp)) {
      EXPECT_TRUE(std::isnan(got.message->timestamp));
    } else {
      EXPECT_EQ(got.message->timestamp, timestamp);
    }
    EXPECT_EQ(got.message->values, Vector{0.3});
  }
}

TEST(WriterSend, WithoutTimestampTakesTheWallClock) {
  auto seconds_now = [] {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<double>(ns.count() / 1'000'000'000) +
           static_cast<double>(ns.count() % 1'000'000'000) / 1e9;
  };
  auto [sender, receiver] = make_channel<ChannelMessage>();
  double before = seconds_now();
  writer_send(sender, Vector{0.3}, std::nullopt);
  double after = seconds_now();
  double stamped = receiver.recv_until(already_passed()).message->timestamp;
  // A stamp bracketed by readings taken just before and after the send shows it is system_clock
  // seconds since the epoch, fraction included.
  EXPECT_LE(before, stamped);
  EXPECT_LE(stamped, after);
}

TEST(WriterSend, NobodyReceivingIsNoError) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  { auto dropped = std::move(receiver); }
  writer_send(sender, Vector{0.3}, 1.0);
  Fan fan;
  fan.add(1.0, true);
  // Clearing the receivers likewise leaves the fan's channel unread for both fan-outs.
  fan.receivers.clear();
  number_fan_out(fan.sinks, Vector{2.0}, 1.0);
  density_fan_out(fan.sinks, ExponentialDistribution{Vector{1.0}}, 1.0);
}

TEST(NormalCdf, FollowsTheApproximationToTenPlaces) {
  struct Case {
    double mean, std, t;
    double want;
    double tolerance;
  };
  // At the mean the polynomial's coefficients sum to 0.999999999, so erf is
  // 1e-9 there, not 0.
  const Case cases[] = {
      {0.0, 1.0, 0.0, 0.5000000005, 1e-15},
      {3.0, 2.0, 3.0, 0.5000000005, 1e-15},
      {0.0, 1.0, 1.0, 0.8413447362, 5e-11},
      {0.0, 1.0, -1.0, 0.1586552638, 5e-11},
      {10.0, 0.5, 10.5, 0.8413447362, 5e-11},
      {0.0, 1.0, 10.0, 1.0, 0.0},
      {0.0, 1.0, -10.0, 0.0, 0.0},
      {5.0, 0.0, 6.0, 1.0, 0.0},
      {5.0, 0.0, 4.0, 0.0, 0.0},
      {5.0, 0.0, 5.0, kNaN, 0.0},
      {0.0, 1.0, kNaN, kNaN, 0.0},
  };
  // A zero std makes a step: t above the mean gives 1, t below gives 0, and t equal to the mean
  // gives NaN. At ±10 standard deviations the result rounds to exactly 1 and 0.
  for (const Case& c : cases) {
    Vector got = normal_cdf(Vector{c.mean}, Vector{c.std}, c.t);
    expect_entries(got, {c.want}, c.tolerance,
                   "mean " + std::to_string(c.mean) + " std " + std::to_string(c.std) + " t " +
                       std::to_string(c.t));
  }
  // This guards the approximation's offset at the mean, which the exact value 0.5 would hide.
  EXPECT_NE(normal_cdf(Vector{0.0}, Vector{1.0}, 0.0)[0], 0.5);
}

TEST(NormalCdf, PairsStopAtTheShorterVector) {
  // Means and stds pair by index, so the third mean, which has no std, adds no entry. Mean 0 with
  // std 0 at t = 1 is the step's upper side, 1.
  Vector got = normal_cdf(Vector{0.0, 0.0, 0.0}, Vector{1.0, 0.0}, 1.0);
  expect_entries(got, {0.8413447362, 1.0}, 5e-11, "three means, two stds");
}

TEST(DistributionCdf, PerKind) {
  struct Case {
    const char* label;
    Distribution distribution;
    double t;
    std::vector<double> want;
  };
  // Uniform takes lows and highs: t = 1 in [0,4] gives 0.25. At the bounds, t equal to the low
  // gives 0 and t equal to the high gives 1. A low above its high, as in [2,1], acts as a step at
  // the low: 0 at t = 2 and 1 at t = 2.5. A NaN low gives 1 when t lies above the high and NaN
  // otherwise. Lognormal gives 0 for t at or below zero.
  const Case cases[] = {
      {"normal", NormalDistribution{Vector{0.0, 1.0, 2.0}, Vector{1.0, 1.0}}, 1.0,
       {0.8413447362, 0.5000000005}},
      // ln(e) = 1 lies one standard deviation above a log-mean of 0.
      {"lognormal above", LogNormalDistribution{Vector{0.0}, Vector{1.0}}, std::exp(1.0),
       {0.8413447362}},
      {"lognormal at 0", LogNormalDistribution{Vector{0.0, 1.0, 2.0}, Vector{1.0}}, 0.0,
       {0.0, 0.0, 0.0}},
      {"lognormal below 0", LogNormalDistribution{Vector{0.0}, Vector{1.0}}, -3.0, {0.0}},
      {"lognormal NaN", LogNormalDistribution{Vector{0.0}, Vector{1.0}}, kNaN, {kNaN}},
      // 1 - exp(-ln 2 * 1) = 1/2; 1 - exp(-ln 2 * 2) = 3/4.
      {"exponential", ExponentialDistribution{Vector{std::log(2.0), 2.0 * std::log(2.0)}}, 1.0,
       {0.5, 0.75}},
      {"exponential at 0", ExponentialDistribution{Vector{1.0, 2.0}}, 0.0, {0.0, 0.0}},
      {"exponential NaN", ExponentialDistribution{Vector{1.0}}, kNaN, {kNaN}},
      {"uniform", UniformDistribution{Vector{0.0, 0.0, 2.0}, Vector{4.0, 1.0, 3.0}}, 1.0,
       {0.25, 1.0, 0.0}},
      {"uniform at the bounds", UniformDistribution{Vector{1.0, 0.0}, Vector{2.0, 1.0}}, 1.0,
       {0.0, 1.0}},
      {"uniform step", UniformDistribution{Vector{2.0, 2.0, 2.0}, Vector{1.0, 2.0, 1.0}}, 2.0,
       {0.0, 0.0, 0.0}},
      {"uniform step above", UniformDistribution{Vector{2.0}, Vector{1.0}}, 2.5, {1.0}},
      {"uniform NaN low", UniformDistribution{Vector{kNaN, kNaN}, Vector{1.0, 5.0}}, 2.0,
       {1.0, kNaN}},
      {"uniform shorter highs", UniformDistribution{Vector{0.0, 0.0}, Vector{4.0}}, 1.0, {0.25}},
  };
  for (const Case& c : cases) {
    expect_entries(distribution_cdf(c.distribution, c.t), c.want, 5e-11, c.label);
  }
}

TEST(DensityFanOut, GreaterSinksGetTheSurvivalProbability) {
  Fan fan;
  fan.add(1.0, false);
  fan.add(1.0, true);
  fan.add(0.0, true);
  density_fan_out(fan.sinks, UniformDistribution{Vector{0.0, 0.0}, Vector{4.0, 2.0}},
                  std::nullopt);
  ChannelMessage below = fan.take(0);
  ChannelMessage above = fan.take(1);
  ChannelMessage above_zero = fan.take(2);
  expect_entries(below.values, {0.25, 0.5}, 0.0, "< 1");
  expect_entries(above.values, {0.75, 0.5}, 0.0, "> 1");
  expect_entries(above_zero.values, {1.0, 1.0}, 0.0, "> 0");
  EXPECT_EQ(below.timestamp, above.timestamp);
  EXPECT_EQ(above.timestamp, above_zero.timestamp);
}

// At or below zero these cdfs are 0, so "<" sinks get all zeros and ">" sinks all ones. The given
// stamp 9.0 passes through unchanged.
TEST(DensityFanOut, AtOrBelowZeroLognormalAndExponentialSendAllOnesAboveTheThreshold) {
  struct Case {
    const char* label;
    Distribution distribution;
    double threshold;
    std::vector<double> above;
    std::vector<double> below;
  };
  const Case cases[] = {
      {"lognormal > -1", LogNormalDistribution{Vector{0.0, 1.0}, Vector{1.0, 1.0}}, -1.0,
       {1.0, 1.0}, {0.0, 0.0}},
      {"lognormal > 0", LogNormalDistribution{Vector{0.0, 1.0, 2.0}, Vector{1.0}}, 0.0,
       {1.0, 1.0, 1.0}, {0.0, 0.0, 0.0}},
      {"exponential > 0", ExponentialDistribution{Vector{1.0, 5.0}}, 0.0, {1.0, 1.0}, {0.0, 0.0}},
      {"exponential > -2", ExponentialDistribution{Vector{0.5}}, -2.0, {1.0}, {0.0}},
  };
  for (const Case& c : cases) {
    Fan fan;
    fan.add(c.threshold, true);
    fan.add(c.threshold, false);
    density_fan_out(fan.sinks, c.distribution, 9.0);
    ChannelMessage above = fan.take(0);
    expect_entries(above.values, c.above, 0.0, c.label);
    expect_entries(fan.take(1).values, c.below, 0.0, c.label);
    EXPECT_EQ(above.timestamp, 9.0);
  }
}

}  // namespace
}  // namespace tavix
