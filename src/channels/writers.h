// The send side of sources: writer values of five kinds and the operations
// that turn what a program writes into channel messages. Nothing here touches
// the circuit or takes a lock; a send never blocks and a send nobody receives
// is dropped without notice.
#pragma once

#include <cstddef>
#include <optional>
#include <variant>
#include <vector>

#include "channels/ipc.h"
#include "support/vector.h"

namespace tavix {

// The writer's end of one numeric comparison of a number or density source.
struct ComparisonSink {
  double threshold = 0.0;
  bool greater = false;  // set for ">", clear for "<"
  ChannelSender sender;  // channel of the comparison's value and complement leaf
};

// The five writer kinds, each holding clones of the senders registered when it
// was made; dropping a writer releases them.
struct ProbabilityWriterValue {
  ChannelSender sender;
};
struct DensityWriterValue {
  std::vector<ComparisonSink> sinks;
};
struct NumberWriterValue {
  std::vector<ComparisonSink> sinks;
};
struct BooleanWriterValue {
  ChannelSender sender;
};
struct CategoricalWriterValue {
  ChannelSender sender;
  size_t n_categories = 0;
  size_t value_size = 0;  // the circuit's vector length when the writer was made
};
using Writer = std::variant<ProbabilityWriterValue, DensityWriterValue, NumberWriterValue,
                            BooleanWriterValue, CategoricalWriterValue>;

// Probability distributions, one parameter Vector per parameter with one entry
// per value slot; paired vectors are walked together up to the shorter one.
struct NormalDistribution {
  Vector means;
  Vector stds;
};
struct LogNormalDistribution {
  Vector log_means;  // mean and standard deviation of ln of the value
  Vector log_stds;
};
struct ExponentialDistribution {
  Vector rates;
};
struct UniformDistribution {
  Vector lows;
  Vector highs;
};
using Distribution = std::variant<NormalDistribution, LogNormalDistribution,
                                  ExponentialDistribution, UniformDistribution>;

// Seconds since 1970-01-01 00:00:00 UTC from the wall clock: whole seconds
// plus the nanosecond remainder divided by 1e9; nothing before the epoch.
std::optional<double> wall_clock_seconds();

// wall_clock_seconds(); a clock before the epoch is the fatal error
// "Acquiring UNIX timestamp failed!".
double unix_now();

// Sends (values, timestamp) on the sender; the timestamp is the given one,
// unchanged, or unix_now() when none is given.
void writer_send(const ChannelSender& sender, Vector values, std::optional<double> timestamp);

// One message per sink, in order, all with one timestamp fixed before the
// first send: entry i is 1.0 when values[i] is strictly above (greater) or
// below the sink's threshold, else 0.0 (a NaN value gives 0.0).
void number_fan_out(const std::vector<ComparisonSink>& sinks, const Vector& values,
                    std::optional<double> timestamp);

// One message per sink, in order, all with one timestamp fixed before the
// first send: the distribution's cumulative probability at the sink's
// threshold, or 1 minus it when the sink's `greater` is set.
void density_fan_out(const std::vector<ComparisonSink>& sinks, const Distribution& distribution,
                     std::optional<double> timestamp);

// The cumulative probability at t for every value slot.
Vector distribution_cdf(const Distribution& distribution, double t);

// The normal cumulative probability at t per (mean, std) pair, by the error
// function approximation of Abramowitz and Stegun 7.1.26 (so 0.5000000005 at
// the mean, and NaN at the mean for std 0).
Vector normal_cdf(const Vector& means, const Vector& stds, double t);

}  // namespace tavix
