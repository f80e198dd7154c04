/*
 * Tests the leaf layer of the circuit: the change test between a stored and a fresh value, the
 * Kalman filter that tracks each leaf's rate, and how a probability becomes a leaf's stored vector
 * under each semiring. The Kalman tests read and set the filter's private state through
 * KalmanFilterProbe, and trace the expected numbers by hand from the model constants checked
 * first. The leaf tests cover single leaves from Leaf::create and Leaf::from_probability, and
 * value-and-complement pairs from make_leaf_pair.
 */
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "circuit/leaf.h"
#include "kalman_probe.h"
#include "tracking/kalman.h"

namespace tavix {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// Two values are close only when their lengths match and every entry differs by at most 0.001;
// equal infinities are not close, since their difference is NaN, and neither is any NaN entry.
TEST(ValuesClose, ChangeTest) {
  struct Case {
    const char* name;
    Vector stored, fresh;
    bool close;
  };
  const Case cases[] = {
      // 0.0 and 0.001 differ by exactly the double 0.001.
      {"exactly 0.001 in one entry, less elsewhere", {0.0, 2.0}, {0.001, 2.0005}, true},
      {"just above 0.001", {0.0}, {0.0011}, false},
      {"equal", {0.5, -1.0}, {0.5, -1.0}, true},
      {"both -inf", {-kInf}, {-kInf}, false},
      {"both +inf", {kInf}, {kInf}, false},
      {"NaN stored", {kNaN}, {0.0}, false},
      {"NaN fresh", {0.0}, {kNaN}, false},
      {"first entry far, later NaN", {0.0, kNaN}, {1.0, 0.0}, false},
      {"length change", {1.0}, {1.0, 1.0}, false},
      {"both empty", {}, {}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(values_close(c.stored, c.fresh), c.close) << c.name;
}

// A new filter holds the given value as state entry 0 and zero as entry 1, and has no timestamp
// until its first update.
TEST(Kalman, CreateAndModelConstants) {
  KalmanFilter f = KalmanFilter::create(2.5);
  EXPECT_FALSE(KalmanFilterProbe::last_timestamp(f).has_value());
  EXPECT_EQ(KalmanFilterProbe::state(f, 0), 2.5);
  EXPECT_EQ(KalmanFilterProbe::state(f, 1), 0.0);
  const double P[2][2] = {{30.0, 0.0}, {0.0, 100.0}};
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 2; ++c) EXPECT_EQ(KalmanFilterProbe::covariance(f, r, c), P[r][c]) << r << c;
  }
  // The process noise is a 2x2 matrix in row order; the trace in RateSequence adds it to F P Fᵀ
  // without scaling by dt: 430 + 0.05, 200 + 1, 100 + 20.
  EXPECT_EQ(KalmanFilter::kProcessNoise, (std::array<double, 4>{0.05, 1.0, 1.0, 20.0}));
  EXPECT_EQ(KalmanFilter::kMeasurement[0], 1.0);
  EXPECT_EQ(KalmanFilter::kMeasurement[1], 0.0);
  EXPECT_EQ(KalmanFilter::kMeasurementNoise, 0.05);
}

TEST(Kalman, RateSequence) {
  KalmanFilter f = KalmanFilter::create(0.0);
  // The first update has no interval yet, so it only stores the timestamp and returns 0.
  EXPECT_EQ(f.update(10.0), 0.0);
  EXPECT_EQ(*KalmanFilterProbe::last_timestamp(f), 10.0);
  // dt = 2: P_prior = [[430.05, 201], [201, 120]], S = 430.1,
  // K = [430.05, 201] / 430.1, x = 2 K.
  EXPECT_NEAR(f.update(12.0), 0.50006, 1e-5);
  // The residual is the measured interval 2 minus the prior 0, so each state entry is 2 times its
  // gain; the returned rate is the reciprocal of entry 0, 1 / 1.99977 ≈ 0.50006.
  EXPECT_NEAR(KalmanFilterProbe::state(f, 0), 2.0 * 430.05 / 430.1, 1e-9);
  EXPECT_NEAR(KalmanFilterProbe::state(f, 1), 2.0 * 201.0 / 430.1, 1e-9);
  EXPECT_NEAR(KalmanFilterProbe::state(f, 0), 1.99977, 1e-5);
  EXPECT_NEAR(KalmanFilterProbe::state(f, 1), 0.93467, 1e-5);
  EXPECT_NEAR(f.update(14.0), 0.49978, 1e-5);
  EXPECT_NEAR(f.update(16.0), 0.50001, 1e-5);
}

TEST(Kalman, Clamps) {
  struct Case {
    const char* name;
    double first, second, rate;
  };
  const Case cases[] = {
      {"same timestamp: x0 clamped to 0.0001", 5.0, 5.0, 1.0 / 0.0001},
      {"1000 s apart: x0 clamped to 100", 0.0, 1000.0, 0.01},
  };
  // Each expected rate is the reciprocal of the clamped interval estimate: dt 0 gives 0.0001 and
  // so 10000, dt 1000 gives 100 and so 0.01.
  for (const Case& c : cases) {
    KalmanFilter f = KalmanFilter::create(0.0);
    f.update(c.first);
    EXPECT_DOUBLE_EQ(f.update(c.second), c.rate) << c.name;
  }
  KalmanFilter f = KalmanFilter::create(0.0);
  f.update(1.0);
  EXPECT_TRUE(std::isnan(f.update(kNaN)));  // NaN flows on, no fatal error
}

TEST(Kalman, SingularResidualIsFatal) {
  KalmanFilter f = KalmanFilter::create(0.0);
  f.update(0.0);
  // dt = 0 keeps P_prior[0][0] = P[0][0] + 0.05; P[0][0] = -0.1 makes S = 0.
  KalmanFilterProbe::set_covariance(f, {-0.1, 0.0, 0.0, 0.0});
  try {
    f.update(0.0);
    // FAIL inside the try fails the test if update returns normally instead of throwing.
    FAIL() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "Failed to invert Kalman residual covariance matrix");
  }
}

// The leaf's vector is expected to point at the storage of v, and the rate seeds the tracker's
// state entry 0.
TEST(Leaf, CreateKeepsTheVector) {
  Vector v{0.25};
  Leaf leaf = Leaf::create(v, 3.0, "a", 4);
  EXPECT_EQ(leaf.value.data(), v.data());
  EXPECT_EQ(leaf.rate, 3.0);
  EXPECT_EQ(KalmanFilterProbe::state(leaf.tracker, 0), 3.0);
  EXPECT_EQ(leaf.name, "a");
  EXPECT_EQ(leaf.index, 4u);
  EXPECT_TRUE(leaf.parents.empty());
}

// LogProb and MaxProduct store ln p, so 0 becomes -inf; Fuzzy copies p; Boolean stores 1 only for
// a positive entry, so NaN gives 0; ProbGradient keeps entry 0, zeroes the rest and puts 1.0 at
// index + 1 when that slot exists.
TEST(Leaf, StoredFormPerSemiring) {
  struct Case {
    const char* name;
    Semiring semiring;
    Vector p;
    uint32_t index;
    std::vector<double> stored;
  };
  const Case cases[] = {
      {"LogProb ln", Semiring::LogProb, {0.5, 0.0}, 0, {std::log(0.5), -kInf}},
      {"MaxProduct ln", Semiring::MaxProduct, {1.0}, 0, {0.0}},
      {"Fuzzy copy", Semiring::Fuzzy, {0.2, 1.5}, 0, {0.2, 1.5}},
      {"Boolean indicator", Semiring::Boolean, {0.2, 0.0, -1.0, kNaN}, 0, {1.0, 0.0, 0.0, 0.0}},
      {"ProbGradient own derivative", Semiring::ProbGradient, {0.3, 0.0, 0.0, 0.0, 0.0}, 2,
       {0.3, 0.0, 0.0, 1.0, 0.0}},
      {"ProbGradient derivative does not fit", Semiring::ProbGradient, {0.3}, 4, {0.3}},
      {"ProbGradient later entries dropped", Semiring::ProbGradient, {0.3, 0.9}, 0, {0.3, 1.0}},
  };
  for (const Case& c : cases) {
    Result<Leaf> leaf = Leaf::from_probability(c.semiring, c.p, 0.5, "x", c.index);
    ASSERT_TRUE(leaf.ok()) << c.name;
    ASSERT_EQ(leaf->value.size(), c.stored.size()) << c.name;
    for (size_t i = 0; i < c.stored.size(); ++i) {
      EXPECT_EQ(leaf->value[i], c.stored[i]) << c.name << " entry " << i;
    }
    EXPECT_EQ(leaf->rate, 0.5);
    EXPECT_EQ(leaf->index, c.index);
    // from_probability builds a fresh vector rather than sharing the input's storage.
    EXPECT_NE(leaf->value.data(), c.p.data()) << c.name;
  }
}

TEST(Leaf, EmptyProbGradientInputIsRefused) {
  Result<Leaf> leaf = Leaf::from_probability(Semiring::ProbGradient, Vector(), 0.0, "x", 0);
  ASSERT_FALSE(leaf.ok());
  EXPECT_EQ(leaf.refusal().kind, Refusal::Kind::Value);
  EXPECT_EQ(leaf.refusal().message, "ProbGradient needs at least one entry in a leaf value");
  // Other semirings store an empty vector.
  EXPECT_TRUE(Leaf::from_probability(Semiring::Fuzzy, Vector(), 0.0, "x", 0).ok());
}

// The pair holds the value leaf at index 0 and its complement, named with a leading "-", at index
// 1, both with rate 0.
TEST(LeafPair, ValueAndComplement) {
  struct Case {
    const char* name;
    Semiring semiring;
    Vector p;
    std::vector<double> value, complement;
  };
  const Case cases[] = {
      {"LogProb", Semiring::LogProb, {0.3}, {std::log(0.3)}, {std::log(0.7)}},
      {"MaxProduct p=1", Semiring::MaxProduct, {1.0}, {0.0}, {-kInf}},
      {"Fuzzy", Semiring::Fuzzy, {0.25}, {0.25}, {0.75}},
      {"Boolean", Semiring::Boolean, {0.2, 0.0, -1.0, kNaN}, {1, 0, 0, 0}, {0, 1, 1, 1}},
      {"ProbGradient one entry stays one", Semiring::ProbGradient, {0.3}, {0.3}, {0.7}},
      {"ProbGradient complement has no derivatives", Semiring::ProbGradient, {0.3, 0.5},
       {0.3, 1.0}, {0.7, 0.5}},
  };
  for (const Case& c : cases) {
    Result<LeafPair> pair = make_leaf_pair(c.semiring, "a", c.p);
    ASSERT_TRUE(pair.ok()) << c.name;
    EXPECT_EQ(pair->name, "a");
    ASSERT_EQ(pair->leaves.size(), 2u);
    const Leaf& v = pair->leaves[0];
    const Leaf& n = pair->leaves[1];
    EXPECT_EQ(v.name, "a");
    EXPECT_EQ(n.name, "-a");
    EXPECT_EQ(v.index, 0u);
    EXPECT_EQ(n.index, 1u);
    EXPECT_EQ(v.rate, 0.0);
    EXPECT_EQ(n.rate, 0.0);
    ASSERT_EQ(v.value.size(), c.value.size()) << c.name;
    ASSERT_EQ(n.value.size(), c.complement.size()) << c.name;
    for (size_t i = 0; i < c.value.size(); ++i) {
      EXPECT_NEAR(v.value[i], c.value[i], 1e-12) << c.name;
      // An infinite expectation is compared exactly, because EXPECT_NEAR on two infinities sees a
      // NaN difference and fails.
      if (std::isinf(c.complement[i])) {
        EXPECT_EQ(n.value[i], c.complement[i]) << c.name;
      } else {
        EXPECT_NEAR(n.value[i], c.complement[i], 1e-12) << c.name;
      }
    }
  }
  // An empty ProbGradient input is refused for a pair, as it is for a single leaf.
  EXPECT_FALSE(make_leaf_pair(Semiring::ProbGradient, "a", Vector()).ok());
}

}  // namespace
}  // namespace tavix
