/*
 * Turns written values into channel messages: a plain send, a 0/1 comparison per threshold for
 * numbers, and a cumulative probability per threshold for distributions, each stamped with the
 * given timestamp or the wall clock. The fan-outs fix one timestamp before their loop, so every
 * sink of one write carries the same time. distribution_cdf dispatches on the distribution's kind;
 * the normal and log-normal cases share normal_cdf, which rests on the local erf approximation.
 */
#include "channels/writers.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "support/fatal_error.h"

namespace tavix {
namespace {

// A given timestamp is kept as it is, even a NaN or negative one; only an absent one reads the
// clock.
double timestamp_or_now(std::optional<double> timestamp) {
  return timestamp ? *timestamp : unix_now();
}

// The error function by Abramowitz and Stegun 7.1.26, in the order written
// there; the rounding of each step shows in the result, so keep the order.
double approximate_erf(double x) {
  double ax = std::fabs(x);
  // At x = 0, k = 1 and poly is the sum of the five coefficients, 0.999999999, so y = 1e-9 and
  // normal_cdf at the mean gives 0.5000000005.
  double k = 1.0 / (1.0 + 0.3275911 * ax);
  double poly =
      ((((1.061405429 * k - 1.453152027) * k + 1.421413741) * k - 0.284496736) * k + 0.254829592) *
      k;
  double y = 1.0 - poly * std::exp(-ax * ax);
  return x >= 0.0 ? y : -y;  // a NaN x takes the second branch
}

}  // namespace

std::optional<double> wall_clock_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch);
  // Only non-negative counts reach the split below, so the truncation of duration_cast acts as a
  // floor and the remainder stays within [0, 1e9) nanoseconds.
  if (nanos.count() < 0) return std::nullopt;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(nanos);
  auto remainder = nanos - seconds;
  return static_cast<double>(seconds.count()) + static_cast<double>(remainder.count()) / 1e9;
}

double unix_now() {
  std::optional<double> now = wall_clock_seconds();
  if (!now) fatal("Acquiring UNIX timestamp failed!");
  return *now;
}

void writer_send(const ChannelSender& sender, Vector values, std::optional<double> timestamp) {
  sender.send(ChannelMessage{std::move(values), timestamp_or_now(timestamp)});
}

void number_fan_out(const std::vector<ComparisonSink>& sinks, const Vector& values,
                    std::optional<double> timestamp) {
  double time = timestamp_or_now(timestamp);
  for (const ComparisonSink& sink : sinks) {
    // Each sink gets a fresh vector, because the message takes it by move.
    Vector hits(values.size());
    double* out = hits.mutable_data();
    for (size_t i = 0; i < values.size(); ++i) {
      // The comparisons are strict: a value equal to the threshold gives 0.0 for both ">" and "<".
      bool hit = sink.greater ? values[i] > sink.threshold : values[i] < sink.threshold;
      out[i] = hit ? 1.0 : 0.0;
    }
    sink.sender.send(ChannelMessage{std::move(hits), time});
  }
}

void density_fan_out(const std::vector<ComparisonSink>& sinks, const Distribution& distribution,
                     std::optional<double> timestamp) {
  double time = timestamp_or_now(timestamp);
  for (const ComparisonSink& sink : sinks) {
    // This is P(X <= threshold) per slot; for ">" the complement is taken in place.
    Vector probabilities = distribution_cdf(distribution, sink.threshold);
    if (sink.greater) {
      for (double& p : probabilities.mutable_span()) p = 1.0 - p;
    }
    sink.sender.send(ChannelMessage{std::move(probabilities), time});
  }
}

Vector normal_cdf(const Vector& means, const Vector& stds, double t) {
  size_t n = std::min(means.size(), stds.size());
  Vector result(n);
  double* out = result.mutable_data();
  for (size_t i = 0; i < n; ++i) {
    // The constant is sqrt(2), so the result is (1 + erf((t - mean) / (std * sqrt 2))) / 2. For
    // mean 0, std 1 and t = 1, x is about 0.7071 and the result about 0.841.
    double x = (t - means[i]) / (stds[i] * 1.4142135623730951);
    out[i] = (approximate_erf(x) + 1.0) * 0.5;
  }
  return result;
}

Vector distribution_cdf(const Distribution& distribution, double t) {
  struct Cdf {
    double t;
    Vector operator()(const NormalDistribution& d) const { return normal_cdf(d.means, d.stds, t); }
    Vector operator()(const LogNormalDistribution& d) const {
      // A log-normal value is positive, so nothing lies at or below 0. Above it, P(X <= t) is the
      // normal cdf of ln t.
      if (t <= 0.0) return Vector(d.log_means.size(), 0.0);
      return normal_cdf(d.log_means, d.log_stds, std::log(t));
    }
    Vector operator()(const ExponentialDistribution& d) const {
      // Example: rate 2 at t = 0.5 gives 1 - e^-1, about 0.632.
      if (t <= 0.0) return Vector(d.rates.size(), 0.0);
      Vector result(d.rates.size());
      double* out = result.mutable_data();
      for (size_t i = 0; i < d.rates.size(); ++i) out[i] = 1.0 - std::exp(-d.rates[i] * t);
      return result;
    }
    Vector operator()(const UniformDistribution& d) const {
      size_t n = std::min(d.lows.size(), d.highs.size());
      Vector result(n);
      double* out = result.mutable_data();
      for (size_t i = 0; i < n; ++i) {
        double low = d.lows[i];
        double high = d.highs[i];
        // t <= low is tested first, so a slot with low == high gives 0 up to low and 1 above it,
        // and it never divides by zero.
        if (t <= low) {
          out[i] = 0.0;
        } else if (t >= high) {
          out[i] = 1.0;
        } else {
          out[i] = (t - low) / (high - low);
        }
      }
      return result;
    }
  };
  return std::visit(Cdf{t}, distribution);
}

}  // namespace tavix
