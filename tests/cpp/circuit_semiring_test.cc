/*
 * Checks the semiring arithmetic that evaluates circuit nodes. evaluate_rows adds up, per
 * semiring, the products of the factor vectors each row names and returns the result in stored
 * form. to_output maps that stored form to what callers receive. Table cases go through the
 * tag-dispatching evaluate_rows helper and are compared by expect_entries, covering empty inputs,
 * NaN and infinity, width-1 factors and the ProbGradient dual-number layout. Further tests pin
 * factor_width_fits, the entry-wise map_ conversions, when to_output converts in the caller's
 * buffer, and that enum tags, names and with_semiring dispatch agree.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "circuit/semiring.h"
#include "evaluate_rows_by_tag.h"

namespace tavix {
namespace {

// Stored zero of the log-space semirings: a LogProb or MaxProduct node without rows holds -inf in
// each entry.
constexpr double kInf = std::numeric_limits<double>::infinity();
// A quiet NaN; it is only ever checked through std::isnan, since NaN compares unequal even to
// itself.
const double kNaN = std::nan("");

using Rows = std::vector<std::vector<uint32_t>>;

// Equal entry by entry, NaN matching NaN, within a rounding tolerance.
void expect_entries(const Vector& got, const std::vector<double>& want, const std::string& what) {
  // ASSERT_EQ returns from this function on a size mismatch, so the loop below never indexes past
  // the end of got.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    // A NaN is expected by kind rather than by value, because EXPECT_EQ would fail NaN against
    // NaN.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << " entry " << i << " = " << got[i];
    } else if (std::isinf(want[i])) {
      // Infinities are compared exactly, since the difference of two equal infinities is NaN and
      // would fail a tolerance check.
      EXPECT_EQ(got[i], want[i]) << what << " entry " << i;
    } else {
      // The tolerance absorbs rounding from log and exp, e.g. log-sum-exp of log 0.2 and log 0.3
      // against log 0.5.
      EXPECT_NEAR(got[i], want[i], 1e-12) << what << " entry " << i;
    }
  }
}

// One evaluate_rows call: rows name factors by index, and each factor is as wide as value_size,
// one wide, or (under ProbGradient) wider.
struct RowsCase {
  const char* name;
  Semiring semiring;
  // Number of entries in the result; a width-1 factor is used in every one of them.
  size_t value_size;
  // Each inner vector is one product of the factors its indices name; the node's value is the
  // semiring sum over rows.
  Rows rows;
  std::vector<Vector> factors;
  std::vector<double> stored;  // expected value in stored form
};

TEST(EvaluateRows, SumsOfProductsPerSemiring) {
  // Log-probabilities, so LogProb and MaxProduct cases can be written directly in stored form.
  const double l2 = std::log(0.2), l3 = std::log(0.3), l5 = std::log(0.5);
  // Worked examples: the width-1 LogProb factor l5 is added to each slot of {l2, log 0.4, 0},
  // giving log 0.1, log 0.2 and l5. The ProbGradient product rule multiplies [0.5,1,0] by
  // [0.4,0,1] into [0.2, 1·0.4+0.5·0, 0.5·1] = [0.2,0.4,0.5]. A width-1 factor 0.5 acts as
  // [0.5,0,0], so [0.4,0,1] becomes [0.2,0,0.5]. The LogProb NaN cases pin that the outcome
  // depends on whether a finite maximum was already seen.
  const RowsCase cases[] = {
      // A node without rows is the zero; a row without factors is the one.
      {"LogProb no rows", Semiring::LogProb, 2, {}, {}, {-kInf, -kInf}},
      {"MaxProduct no rows", Semiring::MaxProduct, 1, {}, {}, {-kInf}},
      {"Fuzzy no rows", Semiring::Fuzzy, 2, {}, {}, {0.0, 0.0}},
      {"Boolean no rows", Semiring::Boolean, 1, {}, {}, {0.0}},
      {"ProbGradient no rows", Semiring::ProbGradient, 3, {}, {}, {0.0, 0.0, 0.0}},
      {"LogProb empty row", Semiring::LogProb, 2, {{}}, {}, {0.0, 0.0}},
      {"MaxProduct empty row", Semiring::MaxProduct, 1, {{}}, {}, {0.0}},
      {"Fuzzy empty row", Semiring::Fuzzy, 2, {{}}, {}, {1.0, 1.0}},
      {"Boolean empty row", Semiring::Boolean, 1, {{}}, {}, {1.0}},
      {"ProbGradient empty row", Semiring::ProbGradient, 3, {{}}, {}, {1.0, 0.0, 0.0}},
      // LogProb: log-sum-exp over rows.
      {"LogProb one row is its sum of logs", Semiring::LogProb, 1, {{0, 1}}, {{l2}, {l3}},
       {l2 + l3}},
      {"LogProb 0.2 + 0.3", Semiring::LogProb, 1, {{0}, {1}}, {{l2}, {l3}}, {l5}},
      {"LogProb 0.1 + 0.2 + 0.3", Semiring::LogProb, 1, {{0}, {1}, {2}},
       {{std::log(0.1)}, {l2}, {l3}}, {std::log(0.6)}},
      {"LogProb rows all -inf", Semiring::LogProb, 2, {{0}, {1}},
       {{-kInf, -kInf}, {-kInf, -kInf}}, {-kInf, -kInf}},
      {"LogProb NaN skipped while max is -inf", Semiring::LogProb, 1, {{0}, {1}},
       {{kNaN}, {l5}}, {l5}},
      {"LogProb NaN after a finite max", Semiring::LogProb, 1, {{0}, {1}}, {{l5}, {kNaN}},
       {kNaN}},
      {"LogProb width-1 factor counts for every slot", Semiring::LogProb, 3, {{0, 1}},
       {{l5}, {l2, std::log(0.4), 0.0}}, {std::log(0.1), l2, l5}},
      // MaxProduct.
      {"MaxProduct 0.2 or 0.3", Semiring::MaxProduct, 1, {{0}, {1}}, {{l2}, {l3}}, {l3}},
      {"MaxProduct NaN row yields the other", Semiring::MaxProduct, 1, {{0}, {1}},
       {{kNaN}, {l3}}, {l3}},
      {"MaxProduct NaN row after a value", Semiring::MaxProduct, 1, {{0}, {1}}, {{l3}, {kNaN}},
       {l3}},
      // The sum starts at -inf, which a NaN row never replaces.
      {"MaxProduct NaN in every row", Semiring::MaxProduct, 1, {{0}, {1}}, {{kNaN}, {kNaN}},
       {-kInf}},
      // Fuzzy.
      {"Fuzzy max of rows", Semiring::Fuzzy, 2, {{0}, {1}}, {{0.2, 0.9}, {0.7, 0.4}},
       {0.7, 0.9}},
      {"Fuzzy min within a row", Semiring::Fuzzy, 1, {{0, 1}}, {{0.6}, {0.3}}, {0.3}},
      {"Fuzzy NaN factor yields the row so far", Semiring::Fuzzy, 1, {{0, 1}}, {{kNaN}, {0.4}},
       {0.4}},
      {"Fuzzy width-1 factor counts for every slot", Semiring::Fuzzy, 2, {{0, 1}},
       {{0.5}, {0.2, 0.9}}, {0.2, 0.5}},
      // Boolean.
      {"Boolean 1 and 0 in a row", Semiring::Boolean, 1, {{0, 1}}, {{1.0}, {0.0}}, {0.0}},
      {"Boolean one true row", Semiring::Boolean, 1, {{0, 1}, {0}}, {{1.0}, {0.0}}, {1.0}},
      {"Boolean width-1 factor counts for every slot", Semiring::Boolean, 2, {{0, 1}},
       {{1.0, 1.0}, {0.0}}, {0.0, 0.0}},
      // ProbGradient: dual numbers [p, dp/dleaf0, dp/dleaf1].
      {"ProbGradient product rule", Semiring::ProbGradient, 3, {{0, 1}},
       {{0.5, 1, 0}, {0.4, 0, 1}}, {0.2, 0.4, 0.5}},
      {"ProbGradient rows add", Semiring::ProbGradient, 3, {{0}, {1}}, {{0.5, 1, 0}, {0.4, 0, 1}},
       {0.9, 1.0, 1.0}},
      {"ProbGradient extra entries ignored", Semiring::ProbGradient, 3, {{0, 1}},
       {{0.5, 1, 0, 7}, {0.4, 0, 1}}, {0.2, 0.4, 0.5}},
      {"ProbGradient width-1 factor has zero derivatives", Semiring::ProbGradient, 3, {{0, 1}},
       {{0.4, 0, 1}, {0.5}}, {0.2, 0.0, 0.5}},
      {"ProbGradient width 1 circuit", Semiring::ProbGradient, 1, {{0, 1}}, {{0.5}, {0.4}},
       {0.2}},
  };
  // Each case goes through the Vector overload, which views the factors as spans and selects the
  // semiring template with with_semiring.
  for (const RowsCase& c : cases) {
    Vector got = evaluate_rows(c.semiring, c.value_size, c.rows, c.factors);
    expect_entries(got, c.stored, c.name);
  }
}

// One row: M becomes the row value and T = exp(0) = 1, so ln T adds exactly 0.
TEST(EvaluateRows, LogProbSingleRowIsExact) {
  // Values run from a product of logs through -700 to the one, and each must come back bit for
  // bit.
  const double values[] = {std::log(0.2) + std::log(0.3), -0.1, -700.0, 0.0};
  for (double r : values) {
    Vector got = evaluate_rows(Semiring::LogProb, 1, Rows{{0}}, std::vector<Vector>{{r}});
    EXPECT_EQ(got[0], r);
  }
}

// A product of a narrow factor under ProbGradient is a broken invariant once
// it reaches the arithmetic (callers refuse it before).
TEST(EvaluateRows, MisfitWidthReachingTheArithmeticIsFatal) {
  // The first factor is two wide at value_size 3, neither 1 nor at least 3, a width
  // factor_width_fits rejects under ProbGradient.
  std::vector<Vector> factors{{0.5, 1.0}, {0.4, 0.0, 1.0}};
  // The width check inside the arithmetic throws FatalError rather than reading past the short
  // factor.
  EXPECT_THROW(evaluate_rows(Semiring::ProbGradient, 3, Rows{{0, 1}}, factors), FatalError);
}

// MaxProduct keeps the larger log, l3, and to_output exponentiates it back to 0.3; an empty
// LogProb node stores -inf, which comes out as probability 0.
TEST(EvaluateRows, HandedOutThroughExp) {
  const double l2 = std::log(0.2), l3 = std::log(0.3);
  Vector max = evaluate_rows(Semiring::MaxProduct, 1, Rows{{0}, {1}}, std::vector<Vector>{{l2}, {l3}});
  EXPECT_NEAR(to_output(Semiring::MaxProduct, max)[0], 0.3, 1e-12);
  Vector none = evaluate_rows(Semiring::LogProb, 1, Rows{}, std::vector<Vector>{});
  EXPECT_EQ(to_output(Semiring::LogProb, none)[0], 0.0);
}

TEST(EvaluateRows, MissingFactorIsFatal) {
  // Row {0, 1} names factor 1, but only factor 0 is given.
  std::vector<Vector> one{{1.0}};
  EXPECT_THROW(evaluate_rows(Semiring::Fuzzy, 1, Rows{{0, 1}}, one), FatalError);
}

TEST(FactorWidth, WhatEachSemiringCombines) {
  struct Case {
    Semiring semiring;
    size_t width, value_size;
    bool fits;
  };
  // Under LogProb, MaxProduct, Fuzzy and Boolean, a factor fits only at width value_size or 1.
  // ProbGradient also accepts any width above value_size, whose extra entries are ignored. Width 0
  // fits only when value_size is 0.
  const Case cases[] = {
      {Semiring::LogProb, 3, 3, true},      {Semiring::LogProb, 1, 3, true},
      {Semiring::LogProb, 4, 3, false},     {Semiring::LogProb, 2, 3, false},
      {Semiring::MaxProduct, 0, 3, false},  {Semiring::Fuzzy, 1, 3, true},
      {Semiring::Fuzzy, 2, 3, false},       {Semiring::Boolean, 4, 3, false},
      {Semiring::Boolean, 0, 0, true},      {Semiring::ProbGradient, 5, 3, true},
      {Semiring::ProbGradient, 3, 3, true}, {Semiring::ProbGradient, 1, 3, true},
      // Narrower than value_size but wider than one: derivative entries missing.
      {Semiring::ProbGradient, 2, 3, false}, {Semiring::ProbGradient, 0, 3, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(factor_width_fits(c.semiring, c.width, c.value_size), c.fits)
        << semiring_name(c.semiring) << " width " << c.width << " at " << c.value_size;
  }
  // The refusal message names the width, the value_size and the semiring name.
  EXPECT_EQ(factor_width_refusal(Semiring::Fuzzy, 2, 3).message,
            "a factor of width 2 cannot be combined at value_size 3 under Fuzzy");
}

TEST(Conversions, EntryByEntry) {
  struct Case {
    const char* name;
    // An entry-wise conversion that returns a new Vector from a const one.
    Vector (*op)(const Vector&);
    Vector in;
    std::vector<double> out;
  };
  // ln maps 0 to -inf and negatives to NaN. The indicator is 1 only for values strictly above
  // zero, so -0.0, 0.0, NaN and -2 give 0. complement is 1 - x, and log complement is ln(1 - x),
  // so 1 gives -inf.
  const Case cases[] = {
      {"ln", map_ln, {0.0, 1.0, -1.0, kNaN}, {-kInf, 0.0, kNaN, kNaN}},
      {"exp", map_exp, {-kInf, 0.0}, {0.0, 1.0}},
      {"indicator", map_indicator, {-0.0, 0.0, kNaN, 1e-300, 5.0, -2.0}, {0, 0, 0, 1, 1, 0}},
      {"complement", map_complement, {0.25, 1.0}, {0.75, 0.0}},
      {"log complement", map_log_complement, {1.0, 0.0, 0.3}, {-kInf, 0.0, std::log(0.7)}},
      {"empty", map_exp, {}, {}},
  };
  for (const Case& c : cases) {
    Vector got = c.op(c.in);
    expect_entries(got, c.out, c.name);
    // Each non-empty conversion must return a fresh buffer; empty vectors are skipped because
    // their data pointers need not differ.
    if (!c.in.empty()) {
      EXPECT_NE(got.data(), c.in.data()) << c.name;
    }
  }
}

TEST(Conversions, OutputPerSemiring) {
  // {0, -inf} exponentiates to {1, 0} under the log-space semirings, while the other three pass it
  // through unchanged.
  Vector stored{0.0, -kInf};
  for (Semiring s : {Semiring::LogProb, Semiring::MaxProduct}) {
    expect_entries(to_output(s, stored), {1.0, 0.0}, semiring_name(s));
  }
  for (Semiring s : {Semiring::Fuzzy, Semiring::Boolean, Semiring::ProbGradient}) {
    Vector out = to_output(s, stored);
    expect_entries(out, {0.0, -kInf}, semiring_name(s));
    // Converting from a const lvalue leaves the input alone, so the output lives in a separate
    // buffer even when the entries are unchanged.
    EXPECT_NE(out.data(), stored.data());
  }
}

// A value given up converts in its own buffer, but never one that another
// handle still reads: that holder must keep the stored form.
TEST(Conversions, OutputOfAGivenUpValue) {
  struct Case {
    Semiring semiring;
    std::vector<double> out;
  };
  const Case cases[] = {
      {Semiring::LogProb, {1.0, 0.0}},       {Semiring::MaxProduct, {1.0, 0.0}},
      {Semiring::Fuzzy, {0.0, -kInf}},       {Semiring::Boolean, {0.0, -kInf}},
      {Semiring::ProbGradient, {0.0, -kInf}},
  };
  for (const Case& k : cases) {
    const char* name = semiring_name(k.semiring);
    // alone is the only holder, so moving it lets to_output convert in place; buffer keeps its
    // address for the check below.
    Vector alone{0.0, -kInf};
    const double* buffer = alone.data();
    Vector out = to_output(k.semiring, std::move(alone));
    expect_entries(out, k.out, name);
    EXPECT_EQ(out.data(), buffer) << name;  // converted where it was

    Vector shared{0.0, -kInf};
    // other is a second handle on the same value, so the conversion must land elsewhere and leave
    // other's entries as they were.
    const Vector other = shared;
    Vector from_shared = to_output(k.semiring, std::move(shared));
    expect_entries(from_shared, k.out, name);
    expect_entries(other, {0.0, -kInf}, name);
    EXPECT_NE(from_shared.data(), other.data()) << name;

    // An empty Vector converts to an empty one under every semiring.
    expect_entries(to_output(k.semiring, Vector()), {}, name);
  }
}

TEST(SemiringTag, NamesAndTags) {
  const Semiring semirings[] = {Semiring::LogProb, Semiring::MaxProduct, Semiring::Fuzzy,
                                Semiring::Boolean, Semiring::ProbGradient};
  const char* names[] = {"LogProb", "MaxProduct", "Fuzzy", "Boolean", "ProbGradient"};
  // The enum values are 0 to 4 in this order; with_semiring hands the lambda a tag type whose
  // ::value is the semiring, so the tag must come back unchanged.
  for (int tag = 0; tag < 5; ++tag) {
    const Semiring s = semirings[tag];
    EXPECT_EQ(static_cast<int>(s), tag);
    EXPECT_STREQ(semiring_name(s), names[tag]);
    EXPECT_EQ(with_semiring(s, [](auto t) { return static_cast<int>(decltype(t)::value); }), tag);
  }
}

}  // namespace
}  // namespace tavix
