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

  // Records a change at time t (seconds) and returns the new estimate of
  // changes per second: 0.0 at the first change, 1 / x[0] afterwards with
  // x[0] clamped into [0.0001, 100]. Fatal when S cannot be inverted.
  double update(double t);

 private:
  friend struct KalmanFilterProbe;  // tests read the state and set P to states no input reaches

  std::optional<double> last_timestamp_;
  std::array<double, 2> x_{};
  std::array<double, 4> p_{};  // column-major
};

}  // namespace tavix
