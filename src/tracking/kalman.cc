#include "tracking/kalman.h"

#include <Eigen/Core>
#include <Eigen/LU>

#include "support/fatal_error.h"

namespace tavix {
KalmanFilter KalmanFilter::create(double initial_rate) {
  KalmanFilter filter;
  filter.x_ = {initial_rate, 0.0};
  filter.p_ = {30.0, 0.0, 0.0, 100.0};  // diagonal: the same in either order
  return filter;
}

double KalmanFilter::update(double t) {
  if (!last_timestamp_) {
    last_timestamp_ = t;
    return 0.0;
  }
  const double dt = t - *last_timestamp_;
  last_timestamp_ = t;
  Eigen::Map<Eigen::Vector2d> x(x_.data());
  Eigen::Map<Eigen::Matrix2d> P(p_.data());
  Eigen::Matrix2d Q;
  Q << kProcessNoise[0], kProcessNoise[1], kProcessNoise[2], kProcessNoise[3];
  Eigen::Matrix<double, 1, 2> H;
  H << kMeasurement[0], kMeasurement[1];
  Eigen::Matrix<double, 1, 1> R;
  R << kMeasurementNoise;
  Eigen::Matrix2d F;
  F << 1.0, dt, 0.0, 1.0;

  const Eigen::Vector2d x_prior = F * x;
  const Eigen::Matrix2d P_prior = F * P * F.transpose() + Q;
  Eigen::Matrix<double, 1, 1> z;
  z << dt;
  const Eigen::Matrix<double, 1, 1> y = z - H * x_prior;
  const Eigen::Matrix<double, 1, 1> S = H * P_prior * H.transpose() + R;
  // A zero determinant is the only way to fail; a NaN one (after a NaN
  // timestamp) flows on as NaN, as every other NaN does.
  Eigen::PartialPivLU<Eigen::Matrix<double, 1, 1>> lu(S);
  if (lu.determinant() == 0.0) fatal("Failed to invert Kalman residual covariance matrix");
  const Eigen::Matrix<double, 2, 1> K = P_prior * H.transpose() * lu.inverse();
  x = x_prior + K * y;
  P = P_prior - (K * H) * P_prior;
  // A NaN compares false both ways and stays NaN.
  if (x[0] < 0.0001) {
    x[0] = 0.0001;
  } else if (x[0] > 100.0) {
    x[0] = 100.0;
  }
  return 1.0 / x[0];
}

}  // namespace tavix
