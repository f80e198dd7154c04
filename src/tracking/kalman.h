// A two-state Kalman filter that estimates how often a leaf changes. The
// state is [interval between changes in seconds, drift of that interval per
// second]; each recorded change measures the time since the previous one.
#pragma once

#include <array>
#include <optional>

namespace tavix {

class KalmanFilter {
 public:
  // Process noise Q, measurement row H and measurement noise R, row-major.
  static constexpr std::array<double, 4> kProcessNoise = {0.05, 1.0, 1.0, 20.0};
  static constexpr std::array<double, 2> kMeasurement = {1.0, 0.0};
  static constexpr double kMeasurementNoise = 0.05;

  // x = [initial_rate, 0.0] (the value itself, not its reciprocal),
  // P = [[30, 0], [0, 100]], no last timestamp.
  static KalmanFilter create(double initial_rate);

  // [[1, dt], [0, 1]], row-major.
  static std::array<double, 4> transition(double dt);

  // Records a change at time t (seconds) and returns the new estimate of
  // changes per second: 0.0 at the first change, 1 / x[0] afterwards with
  // x[0] clamped into [0.0001, 100]. Fatal when S cannot be inverted.
  double update(double t);

  // Time of the last change seen; absent until the first.
  const std::optional<double>& last_timestamp() const { return last_timestamp_; }
  // Entry i of the state x.
  double state(int i) const { return x_[i]; }
  // Entry (row, col) of the state covariance P.
  double covariance(int row, int col) const { return p_[col * 2 + row]; }

 private:
  friend struct KalmanFilterProbe;  // lets tests set P to reach states no input reaches

  std::optional<double> last_timestamp_;
  std::array<double, 2> x_{};
  std::array<double, 4> p_{};  // column-major
};

}  // namespace tavix
