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
#include "evaluate_rows_by_tag.h"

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
  size_t longest_row;
};

TEST(EvaluateRowsExact, MatchesThePlainArithmeticOnRandomRows) {
  const Semiring semirings[] = {Semiring::LogProb, Semiring::MaxProduct, Semiring::Fuzzy,
                                Semiring::Boolean, Semiring::ProbGradient};
  // Widths 1 (gathered into one flat array; past 64 factors on the heap;
  // rows long enough for several blocks of four factors and a remainder),
  // 2 to 8 slots (every mix of the blocks of four and two slots and a last
  // one, for the slots and for the derivative entries after the first), and
  // enough slots that the row buffer leaves the stack.
  const Shape shapes[] = {{1, 6, 40, 5},  {1, 100, 60, 5}, {1, 20, 40, 14}, {2, 7, 40, 5},
                          {3, 7, 40, 5},  {4, 7, 30, 9},   {5, 7, 30, 9},   {6, 7, 30, 9},
                          {7, 7, 30, 9},  {8, 9, 30, 9},   {40, 9, 20, 5},  {0, 3, 5, 5}};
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
        std::uniform_int_distribution<size_t> length(0, shape.longest_row);
        std::uniform_int_distribution<size_t> which(0, shape.factors - 1);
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

// The selections of the max and min semirings worked out by hand: a NaN
// factor or row is never taken, wherever it falls in a row or among the rows
// and in whichever block of four factors. Each case at value_size 1, then at
// eight slots with every factor eight equal entries, and with one-entry
// factors standing for every slot.
TEST(EvaluateRowsExact, SelectionsByHand) {
  struct Case {
    Semiring s;
    std::vector<double> factors;
    Rows rows;
    double want;
    const char* what;
  };
  const double h = std::log(0.5);
  const Case cases[] = {
      {Semiring::Fuzzy, {kNaN, 0.5}, {{0, 1}}, 0.5, "NaN factor first"},
      {Semiring::Fuzzy, {0.5, kNaN}, {{0, 1}}, 0.5, "NaN factor last"},
      {Semiring::Fuzzy, {kNaN}, {{0, 0, 0, 0, 0}}, 1.0, "a row of NaNs keeps the one"},
      {Semiring::Fuzzy, {0.5, 0.25}, {{0, 0, 0, 0, 1}}, 0.25, "smallest after a block of four"},
      {Semiring::Fuzzy, {0.5, 0.25}, {{1, 0, 0, 0, 0, 0, 0, 0, 0}}, 0.25, "smallest first of all"},
      {Semiring::Fuzzy, {0.5, kNaN, 0.75}, {{2, 1, 2, 1}, {1, 1, 0, 1}}, 0.75, "larger row first"},
      {Semiring::Fuzzy, {0.5, kNaN, 0.75}, {{1, 1, 0, 1}, {2, 1, 2, 1}}, 0.75, "larger row last"},
      {Semiring::Fuzzy, {kInf, -kInf}, {{0}, {1}}, 1.0, "+inf does not undercut the one"},
      {Semiring::Fuzzy, {-kInf, -0.5}, {{0}, {1}}, 0.0, "rows below the zero lose to it"},
      {Semiring::Fuzzy, {0.25}, {{0}, {}}, 1.0, "an empty row is the one"},
      {Semiring::MaxProduct, {kInf, -kInf, h}, {{0, 1}, {2}}, h, "NaN row (inf - inf) first"},
      {Semiring::MaxProduct, {kInf, -kInf, h}, {{2}, {0, 1}}, h, "NaN row last"},
      {Semiring::MaxProduct, {kInf, -kInf}, {{0, 1}, {1, 0}}, -kInf, "NaN rows only: zero"},
      {Semiring::MaxProduct, {kNaN, h}, {{0}, {1, 1, 1, 1, 1}, {1}}, h, "NaN row, then two"},
      {Semiring::MaxProduct, {h}, {{0, 0}, {0, 0, 0}}, h + h, "the larger of two sums"},
      {Semiring::Boolean, {0.0, kInf, 1.0}, {{0, 1}, {2}}, 1.0, "NaN row (0 x inf) first"},
      {Semiring::Boolean, {0.0, kInf, 1.0}, {{2}, {1, 0}}, 1.0, "NaN row last"},
      {Semiring::Boolean, {0.0, kInf}, {{0, 1}}, 0.0, "a NaN row only: zero"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(semiring_name(c.s)) + ": " + c.what;
    std::vector<Vector> one, wide;
    for (double x : c.factors) {
      one.push_back(Vector{x});
      wide.push_back(Vector(8, x));
    }
    expect_same_bits(evaluate_rows(c.s, 1, c.rows, one), {c.want}, what);
    const std::vector<double> eight(8, c.want);
    expect_same_bits(evaluate_rows(c.s, 8, c.rows, wide), eight, what + " (eight slots)");
    expect_same_bits(evaluate_rows(c.s, 8, c.rows, one), eight, what + " (one entry, eight slots)");
  }
}

// The product rule worked out by hand where a one-entry factor meets a row
// whose probability a0 is not an ordinary number. Such a factor has no
// derivative entries, which count as 0, so each derivative becomes
// d × f0 + 0.0 × a0: the second term is a zero for a finite a0, but NaN for
// an infinite one, which leaving the term out would miss.
TEST(EvaluateRowsExact, ProductRuleWithOneEntryFactorsByHand) {
  struct Case {
    size_t value_size;
    std::vector<Vector> factors;  // one row holding every factor, in order
    std::vector<double> want;
    const char* what;
  };
  const Case cases[] = {
      // [1, 0] × [0.5, 1] = [0.5, 0 × 0.5 + 1 × 1] = [0.5, 1];
      // × [inf, 0] = [inf, 1 × inf + 0 × 0.5] = [inf, inf];
      // × [0.5] = [inf, inf × 0.5 + 0.0 × inf] = [inf, inf + NaN] = [inf, NaN].
      // Without the 0.0 × a0 term: [inf, inf].
      {2, {{0.5, 1}, {kInf, 0}, {0.5}}, {kInf, kNaN}, "an infinite probability"},
      // At value_size 1 only the probability is left: 0.5 × inf × 0.5.
      {1, {{0.5, 1}, {kInf, 0}, {0.5}}, {kInf}, "the same row at value_size 1"},
      // [1e300, 1] × [1e300, 0] = [inf, 1 × 1e300 + 0 × 1e300] = [inf, 1e300];
      // × [0.5] = [inf, 5e299 + 0.0 × inf] = [inf, NaN]. Without: [inf, 5e299].
      {2, {{1e300, 1}, {1e300, 0}, {0.5}}, {kInf, kNaN}, "a probability that overflowed"},
  };
  for (const Case& c : cases) {
    Rows rows(1);
    for (size_t f = 0; f < c.factors.size(); ++f) rows[0].push_back(static_cast<uint32_t>(f));
    expect_same_bits(evaluate_rows(Semiring::ProbGradient, c.value_size, rows, c.factors), c.want,
                     c.what);
  }
}

// The message of the fatal error an evaluation raises, or "" without one.
std::string fault_of(Semiring s, size_t w, const Rows& rows, const std::vector<Vector>& factors) {
  try {
    evaluate_rows(s, w, rows, factors);
  } catch (const FatalError& e) {
    return e.message();
  }
  return "";
}

// Faults are reported in row order, the first one met: an index out of range
// (before anything is read for it) or a used factor that does not fit,
// whichever comes first, wherever it falls in a block of four factors.
TEST(EvaluateRowsExact, TheFirstFaultIsTheOneReported) {
  struct Case {
    size_t value_size;
    Rows rows;
    std::string message;
  };
  // Factor 2 fits three slots only; 0 and 1 fit any.
  const std::vector<Vector> factors{{0.5}, {0.25}, {0.1, 0.2, 0.3}};
  const std::string out_of_range = "is out of range for 3 factors";
  const Case cases[] = {
      {1, {{0, 1, 0, 1, 0, 7}, {9}}, "factor index 7 " + out_of_range},
      {1, {{0, 1}, {0, 0, 0, 9, 7}}, "factor index 9 " + out_of_range},
      {1, {{1}, {8, 0, 0, 0}}, "factor index 8 " + out_of_range},
      {1, {{0, 2}, {9}}, "a factor of width 3 cannot be combined at value_size 1 under Fuzzy"},
      {1, {{0, 9}, {2}}, "factor index 9 " + out_of_range},
      {2, {{0, 1, 8}, {2}}, "factor index 8 " + out_of_range},
      {2, {{0, 2}, {8}}, "a factor of width 3 cannot be combined at value_size 2 under Fuzzy"},
      {3, {{0, 2}, {1, 5}, {6}}, "factor index 5 " + out_of_range},
      {3, {{0, 2}, {}, {2, 2, 2, 2, 1, 4}}, "factor index 4 " + out_of_range},
  };
  for (const Case& c : cases) {
    std::string rows;
    for (const auto& row : c.rows) rows += " " + std::to_string(row.size());
    EXPECT_EQ(fault_of(Semiring::Fuzzy, c.value_size, c.rows, factors), c.message)
        << "value_size " << c.value_size << ", row lengths" << rows;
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
