#include "tracking/kalman.h"

#include <Eigen/LU>

#include "support/fatal_error.h"

namespace tavix {

KalmanFilter KalmanFilter::create(double initial_rate) {
  KalmanFilter filter;
  filter.x << initial_rate, 0.0;
  filter.P << 30.0, 0.0, 0.0, 100.0;
  filter.H << 1.0, 0.0;
  filter.Q << 0.05, 1.0, 1.0, 20.0;
  filter.R << 0.05;
  return filter;
}

Eigen::Matrix2d KalmanFilter::transition(double dt) {
  Eigen::Matrix2d f;
  f << 1.0, dt, 0.0, 1.0;
  return f;
}

double KalmanFilter::update(double t) {
  if (!last_timestamp) {
    last_timestamp = t;
    return 0.0;
  }
  const double dt = t - *last_timestamp;
  last_timestamp = t;
  const Eigen::Matrix2d F = transition(dt);
  x_prior = F * x;
  P_prior = F * P * F.transpose() + Q;
  Eigen::Matrix<double, 1, 1> z;
  z << dt;
  y = z - H * x_prior;
  S = H * P_prior * H.transpose() + R;
  // A zero determinant is the only way to fail; a NaN one (after a NaN
  // timestamp) flows on as NaN, as every other NaN does.
  Eigen::PartialPivLU<Eigen::Matrix<double, 1, 1>> lu(S);
  if (lu.determinant() == 0.0) fatal("Failed to invert Kalman residual covariance matrix");
  K = P_prior * H.transpose() * lu.inverse();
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
