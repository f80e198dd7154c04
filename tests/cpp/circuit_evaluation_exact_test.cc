// evaluate_rows against the arithmetic written out in its plainest form and
// order: every result must match bit for bit, NaN and infinities included.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "circuit/semiring.h"

namespace tavix {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

using Rows = std::vector<std::vector<uint32_t>>;

// The larger / smaller of the running a and the new b; a NaN a gives b.
double larger(double a, double b) { return std::isnan(a) || b > a ? b : a; }
double smaller(double a, double b) { return std::isnan(a) || b < a ? b : a; }

// Factor f at batch slot i: a one-entry factor stands for every slot.
double entry(const Vector& f, size_t i) { return f.size() == 1 ? f[0] : f[i]; }

// The semiring sum over rows of the product of each row's factors, one batch
// slot at a time, every operation spelled out.
std::vector<double> reference(Semiring s, size_t w, const Rows& rows,
                              const std::vector<Vector>& factors) {
  const bool logs = s == Semiring::LogProb || s == Semiring::MaxProduct;
  std::vector<double> out(w, logs ? -kInf : 0.0);
  if (rows.empty()) return out;
  if (s == Semiring::ProbGradient) {
    // Dual numbers: [p, dp...]; the product rule, entries past a factor's
    // width counting as 0; rows add up.
    for (size_t i = 0; i < w; ++i) out[i] = 0.0;
    for (const auto& row : rows) {
      std::vector<double> acc(w, 0.0);
      if (w > 0) acc[0] = 1.0;
      for (uint32_t f : row) {
        if (w == 0) continue;
        const Vector& x = factors[f];
        const double a0 = acc[0];
        for (size_t i = 1; i < w; ++i) {
          const double d = i < x.size() ? x[i] : 0.0;
          acc[i] = acc[i] * x[0] + d * a0;
        }
        acc[0] = a0 * x[0];
      }
      for (size_t i = 0; i < w; ++i) out[i] = out[i] + acc[i];
    }
    return out;
  }
  for (size_t i = 0; i < w; ++i) {
    double m = logs ? -kInf : 0.0;  // running maximum (the sum, but for LogProb)
    double t = 0.0;                 // LogProb's scaled sum
    for (const auto& row : rows) {
      double r = logs ? 0.0 : 1.0;
      for (uint32_t f : row) {
        const double x = entry(factors[f], i);
        if (logs) r = r + x;
        if (s == Semiring::Fuzzy) r = smaller(r, x);
        if (s == Semiring::Boolean) r = r * x;
      }
      if (s == Semiring::LogProb) {
        const double next = larger(m, r);
        const double c = m == -kInf ? 0.0 : std::exp(m - next);
        t = t * c;
        if (next != -kInf && !std::isnan(next)) t = t + std::exp(r - next);
        m = next;
      } else {
        m = larger(m, r);
      }
    }
    out[i] = s == Semiring::LogProb ? m + std::log(t) : m;
  }
  return out;
}

uint64_t bits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Bit for bit, the sign of zero included. A NaN matches any NaN: which
// operand's NaN an addition or product passes on is the compiler's choice
// (it may swap the operands of either), so no payload or sign is behaviour.
void expect_same_bits(const Vector& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " entry " << i << ": got " << got[i];
      continue;
    }
    EXPECT_EQ(bits(got[i]), bits(want[i]))
        << what << " entry " << i << ": got " << got[i] << ", want " << want[i];
  }
}

// Values drawn from a small pool, so that rows tie for the maximum, mixed
// with the special values every semiring must carry through.
struct Draw {
  std::mt19937 rng;
  Semiring s;

  double value() {
    std::uniform_int_distribution<int> kind(0, 19);
    switch (kind(rng)) {
      case 0: return kNaN;
      case 1: return kInf;
      case 2: return -kInf;
      case 3: return 0.0;
      case 4: return -0.0;
      case 5: return 1.0;
      default: {
        static const double pool[] = {0.1, 0.25, 0.5, 0.75, 0.9};
        std::uniform_int_distribution<int> pick(0, 4);
        const double p = pool[pick(rng)];
        if (s == Semiring::LogProb || s == Semiring::MaxProduct) return std::log(p);
        if (s == Semiring::Boolean) return p > 0.4 ? 1.0 : 0.0;
        return p;
      }
    }
  }
};

struct Shape {
  size_t value_size;
  size_t factors;
  size_t rows;
};

TEST(EvaluateRowsExact, MatchesThePlainArithmeticOnRandomRows) {
  const Semiring semirings[] = {Semiring::LogProb, Semiring::MaxProduct, Semiring::Fuzzy,
                                Semiring::Boolean, Semiring::ProbGradient};
  // Widths 1 (gathered into one flat array; past 64 factors on the heap), a
  // few slots, and enough slots that the row buffer leaves the stack.
  const Shape shapes[] = {{1, 6, 40}, {1, 100, 60}, {3, 7, 40}, {40, 9, 20}, {0, 3, 5}};
  for (Semiring s : semirings) {
    for (const Shape& shape : shapes) {
      for (uint32_t seed = 0; seed < 25; ++seed) {
        Draw draw{std::mt19937(seed), s};
        const size_t w = shape.value_size;
        std::vector<Vector> factors;
        for (size_t f = 0; f < shape.factors; ++f) {
          // Mostly full width; some one-entry factors, and under ProbGradient
          // some wider ones whose extra entries are ignored.
          size_t width = w;
          if (f % 3 == 1 || w == 0) width = 1;
          if (s == Semiring::ProbGradient && f % 4 == 2) width = w + 2;
          Vector v(width);
          for (double& x : v.mutable_span()) x = draw.value();
          factors.push_back(v);
        }
        Rows rows;
        std::uniform_int_distribution<size_t> length(0, 5), which(0, shape.factors - 1);
        for (size_t r = 0; r < shape.rows; ++r) {
          std::vector<uint32_t> row(length(draw.rng));
          for (uint32_t& f : row) f = static_cast<uint32_t>(which(draw.rng));
          rows.push_back(row);
        }
        const std::string what = std::string(semiring_name(s)) + " width " + std::to_string(w) +
                                 " seed " + std::to_string(seed);
        expect_same_bits(evaluate_rows(s, w, rows, factors), reference(s, w, rows, factors), what);
      }
    }
  }
}

// Hand-picked sequences for the log-sum-exp's running maximum: ties (where
// the rescaling by exp(M - M') = 1 may be left out), a maximum of +inf
// reached twice (inf - inf is NaN, which must still poison the sum), NaN
// rows before and after a maximum, and empty rows.
TEST(EvaluateRowsExact, LogSumExpRunningMaximumEdges) {
  const double a = std::log(0.5), b = std::log(0.25);
  const std::vector<std::vector<double>> sequences = {
      {a, a, a},          {b, a, a, b},      {kInf, kInf},      {a, kInf, a, kInf},
      {kNaN, a, a},       {a, kNaN, a},      {-kInf, -kInf, a}, {a, -kInf, kNaN, -kInf, a},
      {0.0, -0.0, 0.0},   {-kInf, kInf, kNaN}, {a},             {kNaN},
  };
  for (const std::vector<double>& seq : sequences) {
    std::vector<Vector> factors;
    Rows rows;
    for (size_t i = 0; i < seq.size(); ++i) {
      factors.push_back(Vector{seq[i]});
      rows.push_back({static_cast<uint32_t>(i)});
    }
    rows.push_back({});  // an empty row is the one, ln 1 = 0
    std::string what = "rows";
    for (double x : seq) what += " " + std::to_string(x);
    expect_same_bits(evaluate_rows(Semiring::LogProb, 1, rows, factors),
                     reference(Semiring::LogProb, 1, rows, factors), what);
    // The same rows in two batch slots take the per-slot path.
    std::vector<Vector> wide;
    for (double x : seq) wide.push_back(Vector{x, x});
    expect_same_bits(evaluate_rows(Semiring::LogProb, 2, rows, wide),
                     reference(Semiring::LogProb, 2, rows, wide), what + " (two slots)");
  }
}

// Only the factors a row uses must fit: an unused misfit changes nothing,
// a used one is fatal, at one entry as at several.
TEST(EvaluateRowsExact, OnlyUsedFactorsAreChecked) {
  const std::vector<Vector> factors{{0.5}, {0.1, 0.2, 0.3}, {0.25}};
  const Rows unused{{0, 2}, {2}};
  expect_same_bits(evaluate_rows(Semiring::Fuzzy, 1, unused, factors),
                   reference(Semiring::Fuzzy, 1, unused, factors), "unused misfit");
  EXPECT_THROW(evaluate_rows(Semiring::Fuzzy, 1, Rows{{0}, {1}}, factors), FatalError);
  EXPECT_THROW(evaluate_rows(Semiring::Fuzzy, 2, Rows{{0}, {1}}, factors), FatalError);
  EXPECT_THROW(evaluate_rows(Semiring::LogProb, 1, Rows{{0}, {3}}, factors), FatalError);
}

}  // namespace
}  // namespace tavix
