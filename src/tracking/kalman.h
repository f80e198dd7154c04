// A two-state Kalman filter that estimates how often a leaf changes. The
// state is [interval between changes in seconds, drift of that interval per
// second]; each recorded change measures the time since the previous one.
#pragma once

#include <optional>

#include <Eigen/Core>

namespace tavix {

class KalmanFilter {
 public:
  // x = [initial_rate, 0.0] (the value itself, not its reciprocal),
  // P = [[30, 0], [0, 100]], no last timestamp.
  static KalmanFilter create(double initial_rate);

  // [[1, dt], [0, 1]].
  static Eigen::Matrix2d transition(double dt);

  // Records a change at time t (seconds) and returns the new estimate of
  // changes per second: 0.0 at the first change, 1 / x[0] afterwards with
  // x[0] clamped into [0.0001, 100]. Fatal when S cannot be inverted.
  double update(double t);

  // Time of the last change seen; absent until the first.
  std::optional<double> last_timestamp;
  Eigen::Vector2d x_prior = Eigen::Vector2d::Zero();
  Eigen::Matrix2d P_prior = Eigen::Matrix2d::Zero();
  Eigen::Vector2d x = Eigen::Vector2d::Zero();
  Eigen::Matrix2d P = Eigen::Matrix2d::Zero();
  Eigen::Matrix<double, 1, 2> H = Eigen::Matrix<double, 1, 2>::Zero();
  Eigen::Matrix2d Q = Eigen::Matrix2d::Zero();
  Eigen::Matrix<double, 1, 1> R = Eigen::Matrix<double, 1, 1>::Zero();
  Eigen::Matrix<double, 1, 1> y = Eigen::Matrix<double, 1, 1>::Zero();
  Eigen::Matrix<double, 1, 1> S = Eigen::Matrix<double, 1, 1>::Zero();
  Eigen::Matrix<double, 2, 1> K = Eigen::Matrix<double, 2, 1>::Zero();
};

}  // namespace tavix
