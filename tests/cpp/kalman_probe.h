// Access to a change-rate tracker's state for tests: what it estimates and
// when it last saw a change, which the system reads only through the rate
// that update() returns, and a covariance no input reaches.
#pragma once

#include <array>
#include <optional>

#include "tracking/kalman.h"

namespace tavix {

struct KalmanFilterProbe {
  // Time of the last change seen; absent until the first.
  static const std::optional<double>& last_timestamp(const KalmanFilter& f) {
    return f.last_timestamp_;
  }
  // Entry i of the state x.
  static double state(const KalmanFilter& f, int i) { return f.x_[i]; }
  // Entry (row, col) of the state covariance P.
  static double covariance(const KalmanFilter& f, int row, int col) { return f.p_[col * 2 + row]; }
  // P, column-major.
  static void set_covariance(KalmanFilter& f, const std::array<double, 4>& p) { f.p_ = p; }
};

}  // namespace tavix
