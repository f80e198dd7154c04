// Rate clustering into adapt levels, the thresholds adapt builds, and adapt
// itself: the levels line, the moves by the difference from stored levels,
// and its refusals.
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "capture_stdout.h"
#include "circuit/clustering.h"
#include "circuit/reactive.h"
#include "circuit_probe.h"

namespace tavix {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();
using Levels = std::vector<size_t>;

TEST(FrequencyClustering, LevelsByOccupiedBins) {
  struct Case {
    const char* name;
    std::vector<double> values, thresholds;
    Levels levels;
  };
  const Case cases[] = {
      // Bins 0, 2, 0, 4; occupied 0, 2, 4 numbered 0, 1, 2.
      {"equal to a threshold, catch-all", {0.5, 3.0, 0.5, 20.0}, {1.0, 2.0, 3.0, 4.0}, {2, 1, 2, 0}},
      {"adapt's example", {0.5, 2.5, 10.0, 0.2}, {1.0, 2.0, 3.0}, {2, 1, 0, 2}},
      {"no thresholds", {0.5, 7.0, 0.0}, {}, {0, 0, 0}},
      {"all in one bin", {1.2, 1.9, 1.5}, {1.0, 2.0}, {0, 0, 0}},
      {"unsorted thresholds", {0.5, 3.0}, {4.0, 1.0}, {0, 0}},
      {"empty bins open no gaps", {0.5, 3.5}, {1.0, 2.0, 3.0}, {1, 0}},
      {"threshold bound is inclusive", {1.0, 1.5}, {1.0, 2.0}, {1, 0}},
      {"zero-width bins", {0.0, 0.7, 0.0}, {0.0, 0.0}, {1, 0, 1}},
      {"negative thresholds", {0.0, 3.0}, {-1.0, -2.0}, {0, 0}},
      {"largest double is caught", {kMax, 0.5}, {1.0}, {0, 1}},
      {"-inf in the first bin", {-kInf, 5.0}, {1.0}, {1, 0}},
      // Caught by no bound: put with the largest double.
      {"NaN and +inf", {0.5, kNan, kInf}, {1.0}, {1, 0, 0}},
      {"no values", {}, {1.0}, {}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(frequency_clustering(k.values, k.thresholds), k.levels) << k.name;
  }
}

TEST(FrequencyClustering, AdaptThresholds) {
  EXPECT_EQ(adapt_thresholds(1.0, 3), (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(adapt_thresholds(0.5, 0), (std::vector<double>{}));
  EXPECT_EQ(adapt_thresholds(-2.0, 2), (std::vector<double>{-2.0, -4.0}));
  // Each is one product, not a running sum: 0.1 * 3 is 0.30000000000000004.
  EXPECT_EQ(adapt_thresholds(0.1, 3), (std::vector<double>{0.1, 0.2, 0.30000000000000004}));
}

// States no input reaches quickly are written, and stored levels read, through these.
std::vector<Leaf>& leaves_of(ReactiveCircuit& c) { return ReactiveCircuitProbe::leafs(c); }
void forget_dirty(ReactiveCircuit& c) { ReactiveCircuitProbe::set_dirty(c, {}); }
const std::vector<size_t>& levels_of(const ReactiveCircuit& c) {
  return ReactiveCircuitProbe::leaf_levels(c);
}

// A root with one row per leaf: after d drops a leaf stands at the bottom of
// a chain of d nodes below the root, so it has d + 1 parents.
ReactiveCircuit one_row_per_leaf(size_t leaves) {
  ReactiveCircuit c = ReactiveCircuit::create(1);
  SumProduct rows;
  for (uint32_t i = 0; i < leaves; ++i) {
    c.push_leaf(Leaf::from_probability(Semiring::Fuzzy, Vector{0.1 * (i + 1)}, 0.0,
                                       std::to_string(i), i)
                    .value());
    rows.push_back({i});
  }
  EXPECT_TRUE(c.add_sum_product(std::move(rows), "t").ok());
  return c;
}

std::vector<size_t> depths(const ReactiveCircuit& c) {
  std::vector<size_t> out;
  for (const Leaf& leaf : c.leafs()) out.push_back(leaf.parents.size() - 1);
  return out;
}

void set_rates(ReactiveCircuit& c, const std::vector<double>& rates) {
  for (size_t i = 0; i < rates.size(); ++i) leaves_of(c)[i].rate = rates[i];
}

std::string adapt_line(ReactiveCircuit& c, const std::vector<double>& thresholds) {
  return testing::capture_stdout([&] { EXPECT_TRUE(c.adapt(Semiring::Fuzzy, thresholds).ok()); });
}

double full_value(ReactiveCircuit& c) {
  c.invalidate_all();
  return c.update(Semiring::Fuzzy).value().at("t")[0];
}

TEST(Adapt, MovesEachLeafByTheDifferenceFromItsStoredLevel) {
  const std::vector<double> bins = adapt_thresholds(1.0, 3);
  ReactiveCircuit c = one_row_per_leaf(4);
  EXPECT_TRUE(levels_of(c).empty());

  // First call: each leaf dropped by its level.
  set_rates(c, {0.5, 2.5, 10.0, 0.2});
  EXPECT_EQ(adapt_line(c, bins), "[2, 1, 0, 2]\n");
  EXPECT_EQ(depths(c), (std::vector<size_t>{2, 1, 0, 2}));
  EXPECT_EQ(levels_of(c), (Levels{2, 1, 0, 2}));
  EXPECT_NEAR(full_value(c), 0.4, 1e-12);  // max of the four leaves

  // Leaf 0 now shares the bin of leaf 1: lifted once, nothing else moves.
  set_rates(c, {2.5, 2.5, 10.0, 0.2});
  EXPECT_EQ(adapt_line(c, bins), "[1, 1, 0, 2]\n");
  EXPECT_EQ(depths(c), (std::vector<size_t>{1, 1, 0, 2}));
  EXPECT_EQ(levels_of(c), (Levels{1, 1, 0, 2}));

  // Unchanged rates: the same line, no move.
  const size_t nodes = c.structure().node_count();
  forget_dirty(c);
  EXPECT_EQ(adapt_line(c, bins), "[1, 1, 0, 2]\n");
  EXPECT_EQ(c.structure().node_count(), nodes);
  EXPECT_TRUE(ReactiveCircuitProbe::dirty_nodes(c).empty());

  // A leaf added since: its level is stored, but it is not moved until the
  // call after.
  c.push_leaf(Leaf::from_probability(Semiring::Fuzzy, Vector{0.9}, 0.0, "4", 4).value());
  ASSERT_TRUE(c.add_sum_product({{4}}, "t").ok());
  set_rates(c, {2.5, 2.5, 10.0, 0.2, 0.1});
  EXPECT_EQ(adapt_line(c, bins), "[1, 1, 0, 2, 2]\n");
  EXPECT_EQ(depths(c), (std::vector<size_t>{1, 1, 0, 2, 0}));
  EXPECT_EQ(levels_of(c), (Levels{1, 1, 0, 2, 2}));
  set_rates(c, {2.5, 2.5, 10.0, 0.2, 2.5});
  EXPECT_EQ(adapt_line(c, bins), "[1, 1, 0, 2, 1]\n");
  // Lifted once from its stored 2 although it never left the root: a new
  // root above takes it, and every other leaf is one level further down.
  EXPECT_EQ(depths(c), (std::vector<size_t>{2, 2, 1, 3, 0}));
  EXPECT_NEAR(full_value(c), 0.9, 1e-12);
}

TEST(Adapt, NoBinsStoreZerosAndMoveNothing) {
  ReactiveCircuit c = one_row_per_leaf(3);
  set_rates(c, {0.5, 7.0, 0.0});
  EXPECT_EQ(adapt_line(c, adapt_thresholds(1.0, 0)), "[0, 0, 0]\n");
  EXPECT_EQ(c.structure().node_count(), 1u);
  EXPECT_EQ(levels_of(c), (Levels{0, 0, 0}));  // stored: later calls move by the difference
  set_rates(c, {0.5, 7.0, 0.0});
  EXPECT_EQ(adapt_line(c, adapt_thresholds(1.0, 1)), "[1, 0, 1]\n");
  EXPECT_EQ(depths(c), (std::vector<size_t>{1, 0, 1}));
}

TEST(Adapt, RefusedBeforeAnythingIsPrintedOrMoved) {
  struct Case {
    const char* name;
    size_t leaves;
    std::vector<double> rates;
    std::string message;
  };
  const Case cases[] = {
      {"no leaves", 0, {}, "adapt needs a circuit with at least one leaf"},
      {"NaN rate", 3, {0.5, kNan, 0.2},
       "adapt needs a finite change rate for every leaf; leaf 1 has nan"},
      // The NaN of an invalid operation (inf - inf, 0 * inf) has its sign
      // bit set on x86; it reads as Python writes every NaN.
      {"NaN rate with its sign bit set", 2, {std::copysign(kNan, -1.0), 0.5},
       "adapt needs a finite change rate for every leaf; leaf 0 has nan"},
      {"+inf rate", 2, {0.5, kInf}, "adapt needs a finite change rate for every leaf; leaf 1 has inf"},
  };
  for (const Case& k : cases) {
    ReactiveCircuit c = ReactiveCircuit::create(1);
    if (k.leaves > 0) {
      c = one_row_per_leaf(k.leaves);
      set_rates(c, std::vector<double>(k.leaves, 0.5));
      ASSERT_TRUE(c.adapt(Semiring::Fuzzy, {1.0}).ok());
    }
    const Levels stored = levels_of(c);
    set_rates(c, k.rates);
    forget_dirty(c);
    const size_t nodes = c.structure().node_count();
    Status status;
    EXPECT_EQ(testing::capture_stdout([&] { status = c.adapt(Semiring::Fuzzy, {1.0}); }), "")
        << k.name;
    ASSERT_FALSE(status.ok()) << k.name;
    EXPECT_EQ(status.refusal().kind, Refusal::Kind::Value) << k.name;
    EXPECT_EQ(status.refusal().message, k.message) << k.name;
    EXPECT_EQ(levels_of(c), stored) << k.name;
    EXPECT_EQ(c.structure().node_count(), nodes) << k.name;
    EXPECT_TRUE(ReactiveCircuitProbe::dirty_nodes(c).empty()) << k.name;
  }
}

}  // namespace
}  // namespace tavix
