#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "circuit/reactive.h"
#include "circuit_probe.h"
#include "kalman_probe.h"
#include "leaf_rows.h"
#include "poison_check.h"
#include "support/fork_join.h"
#include "vector_equality.h"

namespace {

// Allocation failure on demand, on this thread only: while the countdown is
// positive, each allocation counts it down, and the one that brings it to
// zero throws std::bad_alloc.
thread_local long allocations_until_failure = 0;

}  // namespace

// The replacements pair malloc with free themselves; the compiler cannot
// see that and warns about every inlined new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (allocations_until_failure > 0 && --allocations_until_failure == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tavix {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr Semiring kAll[] = {Semiring::LogProb, Semiring::MaxProduct, Semiring::Fuzzy,
                             Semiring::Boolean, Semiring::ProbGradient};
using Probe = ReactiveCircuitProbe;

// A circuit with one leaf per probability (one entry each).
ReactiveCircuit with_leaves(Semiring s, size_t value_size, const std::vector<double>& ps) {
  ReactiveCircuit c = ReactiveCircuit::create(value_size);
  for (double p : ps) {
    auto index = static_cast<uint32_t>(c.leafs().size());
    Result<Leaf> leaf = Leaf::from_probability(s, Vector{p}, 0.0, "l" + std::to_string(index),
                                               index);
    if (!leaf.ok()) ADD_FAILURE() << leaf.refusal().message;
    if (s == Semiring::ProbGradient) {
      leaf->value = stored_from_probability(s, Vector{p}, index, value_size).value();
    }
    c.push_leaf(std::move(leaf).value());
  }
  return c;
}

TargetValues must_update(ReactiveCircuit& c, Semiring s) {
  Result<TargetValues> r = c.update(s);
  if (!r.ok()) {
    ADD_FAILURE() << r.refusal().message;
    return {};
  }
  return std::move(r).value();
}

TEST(ReactiveCircuit, CreateRefusesWidthZero) {
  try {
    (void)ReactiveCircuit::create(0);
    FAIL() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), "value_size needs to be positive integer greater than 0!");
  }
  ReactiveCircuit c = ReactiveCircuit::create(1);
  EXPECT_EQ(c.value_size(), 1u);
  EXPECT_FALSE(Probe::layers(c).has_value());
  EXPECT_TRUE(must_update(c, Semiring::LogProb).empty());
  EXPECT_TRUE(Probe::layers(c).has_value());  // cached by an update with nothing dirty
}

// Leaves p0 = 0.2 and p1 = 0.3, value_size 1; probabilities handed out.
TEST(ReactiveCircuit, TargetValuesPerSemiring) {
  struct Case {
    SumProduct sum_product;
    double log_prob, max_product, fuzzy, boolean, prob_gradient;
  };
  const Case cases[] = {
      {{}, 0.0, 0.0, 0.0, 0.0, 0.0},          // no rows: the zero
      {{{}}, 1.0, 1.0, 1.0, 1.0, 1.0},        // one empty row: the one
      {{{0}, {1}}, 0.5, 0.3, 0.3, 1.0, 0.5},  // sum of two rows
      {{{0, 1}}, 0.06, 0.06, 0.2, 1.0, 0.06}, // product in one row
      {{{1, 0, 1}}, 0.06, 0.06, 0.2, 1.0, 0.06},  // duplicates count once
  };
  for (const Case& c : cases) {
    const double want[] = {c.log_prob, c.max_product, c.fuzzy, c.boolean, c.prob_gradient};
    for (size_t s = 0; s < 5; ++s) {
      ReactiveCircuit circuit = with_leaves(kAll[s], 1, {0.2, 0.3});
      ASSERT_TRUE(circuit.add_sum_product(SumProduct(c.sum_product), "t").ok());
      TargetValues out = must_update(circuit, kAll[s]);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_NEAR(out.at("t")[0], want[s], 1e-12)
          << semiring_name(kAll[s]) << " with " << c.sum_product.size() << " rows";
    }
  }
}

TEST(ReactiveCircuit, ProbGradientDerivativesThroughTheCircuit) {
  // value_size 3: leaf 0 = [0.2, 1, 0], leaf 1 = [0.3, 0, 1].
  ReactiveCircuit c = with_leaves(Semiring::ProbGradient, 3, {0.2, 0.3});
  ASSERT_TRUE(c.add_sum_product({{0, 1}}, "and").ok());
  ASSERT_TRUE(c.add_sum_product({{0}, {1}}, "or").ok());
  TargetValues out = must_update(c, Semiring::ProbGradient);
  const double want_and[] = {0.06, 0.3, 0.2};
  const double want_or[] = {0.5, 1.0, 1.0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(out.at("and")[i], want_and[i], 1e-12);
    EXPECT_NEAR(out.at("or")[i], want_or[i], 1e-12);
  }
}

// A leaf of one entry (no derivative entries) in an update at value_size 2:
// leaves [0.5, 1], [inf, 0] and [0.5] in one row give [inf, NaN] by the
// product rule, the last derivative being inf × 0.5 + 0.0 × inf.
TEST(ReactiveCircuit, ProbGradientOneEntryLeafAfterAnInfiniteProbability) {
  ReactiveCircuit c = with_leaves(Semiring::ProbGradient, 2, {0.5, kInf, 0.5});
  Probe::leafs(c)[2].value = Vector{0.5};
  ASSERT_TRUE(c.add_sum_product({{0, 1, 2}}, "t").ok());
  TargetValues out = must_update(c, Semiring::ProbGradient);
  ASSERT_EQ(out.at("t").size(), 2u);
  EXPECT_EQ(out.at("t")[0], kInf);
  EXPECT_TRUE(std::isnan(out.at("t")[1])) << out.at("t")[1];
}

TEST(ReactiveCircuit, SecondSumProductAppendsRows) {
  ReactiveCircuit c = with_leaves(Semiring::LogProb, 1, {0.2, 0.3});
  ASSERT_TRUE(c.add_sum_product({{0}}, "t").ok());
  ASSERT_TRUE(c.add_sum_product({{1}}, "t").ok());
  EXPECT_EQ(c.structure().node_count(), 1u);
  EXPECT_EQ(c.structure().node(0)->rows.size(), 2u);
  EXPECT_NEAR(must_update(c, Semiring::LogProb).at("t")[0], 0.5, 1e-12);
  EXPECT_EQ(c.leafs()[0].parents, (std::set<uint32_t>{0}));
}

TEST(ReactiveCircuit, OnlyRecomputedTargetsAreReturned) {
  ReactiveCircuit c = with_leaves(Semiring::Fuzzy, 1, {0.2, 0.3, 0.4});
  ASSERT_TRUE(c.add_sum_product({{0, 2}}, "a").ok());
  ASSERT_TRUE(c.add_sum_product({{1, 2}}, "b").ok());
  EXPECT_EQ(must_update(c, Semiring::Fuzzy).size(), 2u);
  EXPECT_TRUE(must_update(c, Semiring::Fuzzy).empty());  // nothing dirty

  ASSERT_TRUE(c.update_leaf(Semiring::Fuzzy, 0, Vector{0.1}, 1.0).ok());
  TargetValues only_a = must_update(c, Semiring::Fuzzy);
  ASSERT_EQ(only_a.size(), 1u);
  EXPECT_EQ(only_a.at("a")[0], 0.1);

  ASSERT_TRUE(c.update_leaf(Semiring::Fuzzy, 2, Vector{0.05}, 2.0).ok());  // shared leaf
  TargetValues both = must_update(c, Semiring::Fuzzy);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both.at("a")[0], 0.05);
  EXPECT_EQ(both.at("b")[0], 0.05);

  c.invalidate_all();
  EXPECT_EQ(must_update(c, Semiring::Fuzzy).size(), 2u);
}

TEST(ReactiveCircuit, TwoTokensOnOneNode) {
  ReactiveCircuit c = with_leaves(Semiring::Fuzzy, 1, {0.2});
  ASSERT_TRUE(c.add_sum_product({{0}}, "a").ok());
  Probe::target_nodes(c).emplace("alias", c.target_nodes().at("a"));
  TargetValues out = must_update(c, Semiring::Fuzzy);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.at("a"), (Vector{0.2}));
  EXPECT_EQ(out.at("alias"), (Vector{0.2}));
  EXPECT_NE(out.at("a").data(), out.at("alias").data());  // a copy per token
}

TEST(ReactiveCircuit, ChangeTestDecidesWhatIsDirty) {
  ReactiveCircuit c = ReactiveCircuit::create(2);
  c.push_leaf(Leaf::create(Vector{0.0, 0.5}, 0.0, "l0", 0));
  ASSERT_TRUE(c.add_sum_product({{0}}, "t").ok());
  must_update(c, Semiring::Fuzzy);
  // Exactly 0.001 in one entry (0.0 to 0.001 is exactly 0.001 as doubles) and
  // less in the other: nothing happens.
  ASSERT_TRUE(c.update_leaf(Semiring::Fuzzy, 0, Vector{0.001, 0.5004}, 10.0).ok());
  EXPECT_TRUE(Probe::dirty_nodes(c).empty());
  EXPECT_EQ(c.leafs()[0].value, (Vector{0.0, 0.5}));
  EXPECT_FALSE(KalmanFilterProbe::last_timestamp(c.leafs()[0].tracker).has_value());
  // A length change always counts, even with equal leading entries.
  ASSERT_TRUE(c.update_leaf(Semiring::Fuzzy, 0, Vector{0.0}, 10.0).ok());
  EXPECT_EQ(Probe::dirty_nodes(c), (std::unordered_set<uint32_t>{0}));
  EXPECT_EQ(c.leafs()[0].value.size(), 1u);
  EXPECT_EQ(c.leafs()[0].rate, 0.0);  // first change
  EXPECT_EQ(*KalmanFilterProbe::last_timestamp(c.leafs()[0].tracker), 10.0);
}

TEST(ReactiveCircuit, UnchangedValueRecordsNoTimestamp) {
  ReactiveCircuit c = with_leaves(Semiring::Fuzzy, 1, {0.0});
  ASSERT_TRUE(c.update_leaf(Semiring::Fuzzy, 0, Vector{0.5}, 10.0).ok());
  ASSERT_TRUE(c.update_leaf(Semiring::Fuzzy, 0, Vector{0.5}, 11.0).ok());  // unchanged
  ASSERT_TRUE(c.update_leaf(Semiring::Fuzzy, 0, Vector{0.9}, 12.0).ok());
  // Interval 2 s from the last change, not 1 s from the last message.
  EXPECT_NEAR(c.leafs()[0].rate, 0.50006, 1e-5);
}

TEST(ReactiveCircuit, LogZeroAgainIsAChangeEveryTime) {
  for (Semiring s : {Semiring::LogProb, Semiring::MaxProduct}) {
    ReactiveCircuit c = with_leaves(s, 1, {0.0});
    ASSERT_TRUE(c.add_sum_product({{0}}, "t").ok());
    EXPECT_EQ(c.leafs()[0].value[0], -kInf);
    must_update(c, s);
    ASSERT_TRUE(c.update_leaf(s, 0, Vector{0.0}, 10.0).ok());
    EXPECT_EQ(Probe::dirty_nodes(c).size(), 1u) << semiring_name(s);
    must_update(c, s);
    ASSERT_TRUE(c.update_leaf(s, 0, Vector{0.0}, 12.0).ok());
    EXPECT_EQ(Probe::dirty_nodes(c).size(), 1u) << semiring_name(s);
    EXPECT_NEAR(c.leafs()[0].rate, 0.50006, 1e-5) << semiring_name(s);
  }
}

TEST(ReactiveCircuit, ProbGradientLeafUpdateWidens) {
  struct Case {
    uint32_t leaf;
    Vector input;
    std::vector<double> stored;
  };
  const Case cases[] = {
      {2, {0.3}, {0.3, 0.0, 0.0, 1.0, 0.0}},
      {4, {0.3}, {0.3, 0.0, 0.0, 0.0, 0.0}},
      {4, {0.3, 0, 0, 0, 0, 0}, {0.3, 0.0, 0.0, 0.0, 0.0, 1.0}},
      {0, {0.3, 0.9}, {0.3, 1.0, 0.0, 0.0, 0.0}},
  };
  for (const Case& k : cases) {
    ReactiveCircuit c = with_leaves(Semiring::ProbGradient, 5, {0.1, 0.1, 0.1, 0.1, 0.1});
    ASSERT_TRUE(c.update_leaf(Semiring::ProbGradient, k.leaf, k.input, 1.0).ok());
    EXPECT_EQ(c.leafs()[k.leaf].value, Vector(std::span<const double>(k.stored)))
        << "leaf " << k.leaf;
  }
}

// A leaf takes the widths a node can combine: 1 (one value for every slot)
// and value_size; under ProbGradient every input widens to value_size or
// more, so any non-empty width fits.
TEST(ReactiveCircuit, LeafWidthsAcceptedAtValueSizeThree) {
  struct Case {
    Semiring semiring;
    size_t width;
    bool accepted;
  };
  const Case cases[] = {
      {Semiring::LogProb, 1, true},       {Semiring::LogProb, 3, true},
      {Semiring::LogProb, 2, false},      {Semiring::LogProb, 4, false},
      {Semiring::MaxProduct, 0, false},   {Semiring::Fuzzy, 2, false},
      {Semiring::Boolean, 3, true},       {Semiring::Boolean, 5, false},
      {Semiring::ProbGradient, 1, true},  {Semiring::ProbGradient, 2, true},
      {Semiring::ProbGradient, 7, true},
  };
  for (const Case& k : cases) {
    ReactiveCircuit c = with_leaves(k.semiring, 3, {0.2});
    ASSERT_TRUE(c.add_sum_product({{0}}, "t").ok());
    must_update(c, k.semiring);
    Status st = c.update_leaf(k.semiring, 0, Vector(k.width, 0.5), 1.0);
    EXPECT_EQ(st.ok(), k.accepted) << semiring_name(k.semiring) << " width " << k.width;
    if (!k.accepted) {
      EXPECT_EQ(st.refusal().message,
                "leaf 0 takes a value of width 1 or 3, not " + std::to_string(k.width));
      EXPECT_TRUE(Probe::dirty_nodes(c).empty());
    }
    // Whatever was accepted combines.
    EXPECT_TRUE(c.update(k.semiring).ok()) << semiring_name(k.semiring) << " width " << k.width;
  }
}

TEST(ReactiveCircuit, RefusedLeafUpdatesChangeNothing) {
  struct Case {
    Semiring semiring;
    uint32_t leaf;
    Vector input;
    Refusal::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {Semiring::LogProb, 2, {0.5}, Refusal::Kind::Index,
       "leaf index 2 is out of range for a circuit of 2 leaves"},
      {Semiring::ProbGradient, 7, {0.5}, Refusal::Kind::Index,
       "leaf index 7 is out of range for a circuit of 2 leaves"},
      {Semiring::ProbGradient, 0, {}, Refusal::Kind::Value,
       "ProbGradient needs at least one entry in a leaf value"},
      {Semiring::LogProb, 0, {0.5, 0.5}, Refusal::Kind::Value,
       "leaf 0 takes a value of width 1, not 2"},
      {Semiring::Fuzzy, 0, {}, Refusal::Kind::Value, "leaf 0 takes a value of width 1, not 0"},
  };
  for (const Case& k : cases) {
    SharedCircuit shared = make_shared_circuit(with_leaves(k.semiring, 1, {0.2, 0.3}));
    {
      auto c = shared->lock();
      ASSERT_TRUE(c->add_sum_product({{0, 1}}, "t").ok());
      must_update(*c, k.semiring);
      Vector before = c->leafs()[0].value;
      Status st = c->update_leaf(k.semiring, k.leaf, k.input, 5.0);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.refusal().kind, k.kind);
      EXPECT_EQ(st.refusal().message, k.message);
      EXPECT_TRUE(Probe::dirty_nodes(*c).empty());
      EXPECT_EQ(c->leafs()[0].value.data(), before.data());
      EXPECT_FALSE(KalmanFilterProbe::last_timestamp(c->leafs()[0].tracker).has_value());
    }
    EXPECT_FALSE(testing::is_poisoned(*shared));
    auto c = shared->lock();  // still usable
    ASSERT_TRUE(c->update_leaf(k.semiring, 0, Vector{0.9}, 6.0).ok());
    EXPECT_EQ(must_update(*c, k.semiring).size(), 1u);
  }
}

TEST(ReactiveCircuit, BadLeafIndexInSumProductIsRefusedUpFront) {
  SharedCircuit shared = make_shared_circuit(with_leaves(Semiring::LogProb, 1, {0.2, 0.3, 0.4}));
  {
    auto c = shared->lock();
    ASSERT_TRUE(c->add_sum_product({{0}}, "a").ok());
    must_update(*c, Semiring::LogProb);
    ASSERT_TRUE(Probe::layers(*c).has_value());
    Status st = c->add_sum_product({{1}, {2, 7}}, "b");  // a good product before the bad one
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.refusal().kind, Refusal::Kind::Index);
    EXPECT_EQ(st.refusal().message, "leaf index 7 is out of range for a circuit of 3 leaves");
    st = c->add_sum_product({{1, 3}}, "a");  // existing target
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(c->structure().node_count(), 1u);
    EXPECT_EQ(c->structure().node(0)->rows.size(), 1u);
    EXPECT_EQ(c->structure().node(0)->factors.size(), 1u);
    EXPECT_FALSE(c->target_nodes().contains("b"));
    EXPECT_TRUE(c->leafs()[1].parents.empty());
    EXPECT_TRUE(Probe::dirty_nodes(*c).empty());
    EXPECT_TRUE(Probe::layers(*c).has_value());
  }
  EXPECT_FALSE(testing::is_poisoned(*shared));
  auto c = shared->lock();
  ASSERT_TRUE(c->add_sum_product({{1}}, "b").ok());
  EXPECT_NEAR(must_update(*c, Semiring::LogProb).at("b")[0], 0.3, 1e-12);
}

TEST(ReactiveCircuit, MisfitWidthIsRefusedBeforeAnyEvaluation) {
  struct Case {
    Semiring semiring;
    size_t value_size;
    Vector bad;  // set directly as the stored value of leaf 1
    std::string message;
  };
  const Case cases[] = {
      {Semiring::Fuzzy, 3, {0.5, 0.5}, "a factor of width 2 cannot be combined at value_size 3 under Fuzzy"},
      {Semiring::Boolean, 2, {1, 1, 1}, "a factor of width 3 cannot be combined at value_size 2 under Boolean"},
      {Semiring::LogProb, 2, {0, 0, 0}, "a factor of width 3 cannot be combined at value_size 2 under LogProb"},
      {Semiring::MaxProduct, 2, {}, "a factor of width 0 cannot be combined at value_size 2 under MaxProduct"},
      {Semiring::ProbGradient, 3, {}, "a factor of width 0 cannot be combined at value_size 3 under ProbGradient"},
      {Semiring::ProbGradient, 3, {0.5, 1.0}, "a factor of width 2 cannot be combined at value_size 3 under ProbGradient"},
  };
  for (const Case& k : cases) {
    SharedCircuit shared = make_shared_circuit(ReactiveCircuit::create(k.value_size));
    auto c = shared->lock();
    for (uint32_t i = 0; i < 2; ++i) {
      c->push_leaf(Leaf::create(Vector(k.value_size, 1.0), 0.0, "l", i));
    }
    ASSERT_TRUE(c->add_sum_product({{0}}, "good").ok());  // evaluated first (lower node)
    ASSERT_TRUE(c->add_sum_product({{0, 1}}, "bad").ok());
    Probe::leafs(*c)[1].value = k.bad;
    Result<TargetValues> r = c->update(k.semiring);
    ASSERT_FALSE(r.ok()) << semiring_name(k.semiring);
    EXPECT_EQ(r.refusal().kind, Refusal::Kind::Value);
    EXPECT_EQ(r.refusal().message, k.message);
    EXPECT_EQ(Probe::dirty_nodes(*c), (std::unordered_set<uint32_t>{0, 1}));  // put back
    Probe::leafs(*c)[1].value = Vector(k.value_size, 1.0);
    EXPECT_EQ(must_update(*c, k.semiring).size(), 2u);
  }
}

// The width an edge will hold is judged by what its child delivers in the
// same update, not by what the edge held before. Fuzzy, circuit width 2:
// parent row = leaf 0 (width 2) times the child's edge; the child's record has
// its own width and a row holding leaf 1 of that width.
TEST(ReactiveCircuit, EdgeWidthJudgedByTheDeliveringChild) {
  struct Case {
    const char* name;
    uint32_t child_width;
    size_t edge_width;  // what the edge holds before the update
    bool refused;
  };
  const Case cases[] = {
      {"child delivers 3 entries into a width-2 parent", 3, 2, true},
      {"old edge width 3 is overwritten by the child's 2", 2, 3, false},
  };
  for (const Case& k : cases) {
    SharedCircuit shared = make_shared_circuit(ReactiveCircuit::create(2));
    {
      auto c = shared->lock();
      c->push_leaf(Leaf::create(Vector{0.6, 0.7}, 0.0, "l0", 0));
      c->push_leaf(Leaf::create(Vector(k.child_width, 0.5), 0.0, "l1", 1));
      ASSERT_TRUE(c->add_sum_product({{0}}, "p").ok());
      const uint32_t parent = c->target_nodes().at("p");
      AlgebraicCircuit child_record = AlgebraicCircuit::create(k.child_width);
      testing::add_leaf_row(child_record, {1});
      const uint32_t child = Probe::structure(*c).add_node(std::move(child_record));
      const uint32_t edge = Probe::structure(*c).add_edge(parent, child, Vector(k.edge_width, 1.0));
      AlgebraicCircuit& p = *Probe::structure(*c).node(parent);
      algebraic_row_insert(p, 0, algebraic_m_factor(p, edge));
      Probe::drop_layers(*c);
      c->invalidate_all();
      Result<TargetValues> r = c->update(Semiring::Fuzzy);
      EXPECT_EQ(r.ok(), !k.refused) << k.name;
      if (r.ok()) {
        EXPECT_EQ(r.value().at("p"), (Vector{0.5, 0.5})) << k.name;  // min(0.6, 0.5), min(0.7, 0.5)
      } else {
        EXPECT_EQ(r.refusal().message,
                  "a factor of width 3 cannot be combined at value_size 2 under Fuzzy");
        EXPECT_EQ(Probe::dirty_nodes(*c), (std::unordered_set<uint32_t>{parent, child})) << k.name;
      }
    }
    EXPECT_FALSE(testing::is_poisoned(*shared)) << k.name;
  }
}

// Hand-built parent P and child C (no lift exists yet): P's row multiplies
// leaf 0 with C's value, C's row is leaf 1.
struct TwoLevels {
  ReactiveCircuit c = with_leaves(Semiring::Fuzzy, 1, {0.8, 0.5});
  uint32_t parent = 0, child = 0, edge = 0;
  TwoLevels() {
    EXPECT_TRUE(c.add_sum_product({{0}}, "p").ok());
    parent = c.target_nodes().at("p");
    AlgebraicCircuit child_record = AlgebraicCircuit::create(1);
    testing::add_leaf_row(child_record, {1});
    child = Probe::structure(c).add_node(std::move(child_record));
    Probe::target_nodes(c).emplace("c", child);
    edge = Probe::structure(c).add_edge(parent, child, Vector{0.0});
    AlgebraicCircuit& p = *Probe::structure(c).node(parent);
    algebraic_row_insert(p, 0, algebraic_m_factor(p, edge));
    Probe::drop_layers(c);
    Probe::rebuild_parents(c);
  }
};

TEST(ReactiveCircuit, ParentsHoldAncestors) {
  TwoLevels t;
  EXPECT_EQ(t.c.leafs()[0].parents, (std::set<uint32_t>{t.parent}));
  EXPECT_EQ(t.c.leafs()[1].parents, (std::set<uint32_t>{t.parent, t.child}));
  t.c.invalidate_all();
  TargetValues out = must_update(t.c, Semiring::Fuzzy);
  EXPECT_EQ(out.at("c")[0], 0.5);
  EXPECT_EQ(out.at("p")[0], 0.5);  // min(0.8, 0.5): read the child of this update
  EXPECT_EQ(*Probe::layers(t.c), (Layers{{t.child}, {t.parent}}));

  // A change below the child dirties the whole chain.
  ASSERT_TRUE(t.c.update_leaf(Semiring::Fuzzy, 1, Vector{0.3}, 1.0).ok());
  EXPECT_EQ(Probe::dirty_nodes(t.c), (std::unordered_set<uint32_t>{t.parent, t.child}));
  out = must_update(t.c, Semiring::Fuzzy);
  EXPECT_EQ(out.at("p")[0], 0.3);
}

TEST(ReactiveCircuit, OnlyTheDirtyChildIsRecomputed) {
  TwoLevels t;
  t.c.invalidate_all();
  must_update(t.c, Semiring::Fuzzy);
  Vector held = *t.c.structure().edge(t.edge)->value;  // an outside handle on the edge
  Probe::leafs(t.c)[1].value = Vector{0.1};
  Probe::set_dirty(t.c, {t.child});
  TargetValues out = must_update(t.c, Semiring::Fuzzy);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.at("c")[0], 0.1);
  EXPECT_EQ((*t.c.structure().edge(t.edge)->value)[0], 0.1);  // delivered to the parent's edge
  EXPECT_EQ(held[0], 0.5);  // copy on write: the old handle keeps its contents
  Probe::set_dirty(t.c, {t.parent});
  EXPECT_EQ(must_update(t.c, Semiring::Fuzzy).at("p")[0], 0.1);
}

// The width check of every dirty node shares its run of the pool with the
// evaluation of the lowest layer that has work. A misfit above that layer
// must still stop the update before anything reaches an edge, and the report
// names the lowest-numbered misfitting node (the parent here, node 0), even
// when the child misfits too.
TEST(ReactiveCircuit, AMisfitAboveTheFirstLayerChangesNoEdge) {
  struct Case {
    const char* name;
    Vector child_leaf;
    std::string message;
  };
  const Case cases[] = {
      {"only the parent misfits", {0.2}, "a factor of width 2 cannot be combined at value_size 1 under Fuzzy"},
      {"both misfit", {0.2, 0.2, 0.2}, "a factor of width 2 cannot be combined at value_size 1 under Fuzzy"},
  };
  for (const Case& k : cases) {
    TwoLevels t;
    ASSERT_LT(t.parent, t.child);
    t.c.invalidate_all();
    must_update(t.c, Semiring::Fuzzy);
    ASSERT_EQ((*t.c.structure().edge(t.edge)->value)[0], 0.5);
    Probe::leafs(t.c)[0].value = Vector{0.8, 0.8};  // read by the parent only
    Probe::leafs(t.c)[1].value = k.child_leaf;
    Probe::set_dirty(t.c, {t.parent, t.child});
    Result<TargetValues> r = t.c.update(Semiring::Fuzzy);
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(r.refusal().message, k.message) << k.name;
    EXPECT_EQ((*t.c.structure().edge(t.edge)->value)[0], 0.5) << k.name;  // not delivered
    EXPECT_EQ(Probe::dirty_nodes(t.c), (std::unordered_set<uint32_t>{t.parent, t.child})) << k.name;

    Probe::leafs(t.c)[0].value = Vector{0.8};
    Probe::leafs(t.c)[1].value = Vector{0.2};
    TargetValues out = must_update(t.c, Semiring::Fuzzy);
    EXPECT_EQ(out.at("c")[0], 0.2) << k.name;
    EXPECT_EQ(out.at("p")[0], 0.2) << k.name;  // min(0.8, 0.2)
  }
}

TEST(ReactiveCircuit, LayersByLongestPathDown) {
  ReactiveCircuit c = ReactiveCircuit::create(1);
  // root(0) -> middle(1) -> bottom(2); top(3) -> {bottom(2), root(0)}; lone(4).
  for (int i = 0; i < 5; ++i) Probe::structure(c).add_node(AlgebraicCircuit::create(1));
  Probe::structure(c).add_edge(0, 1, Vector{0.0});
  Probe::structure(c).add_edge(1, 2, Vector{0.0});
  Probe::structure(c).add_edge(3, 2, Vector{0.0});
  Probe::structure(c).add_edge(3, 0, Vector{0.0});
  EXPECT_EQ(c.compute_layers(), (Layers{{2, 4}, {1}, {0}, {3}}));
  Probe::structure(c).remove_node(3);
  Probe::structure(c).remove_node(4);
  EXPECT_EQ(c.compute_layers(), (Layers{{2}, {1}, {0}}));
  EXPECT_TRUE(ReactiveCircuit::create(1).compute_layers().empty());
}

TEST(ReactiveCircuit, CycleIsFatalAndPoisonsTheLock) {
  SharedCircuit shared = make_shared_circuit(ReactiveCircuit::create(1));
  {
    auto c = shared->lock();
    Probe::structure(*c).add_node(AlgebraicCircuit::create(1));
    Probe::structure(*c).add_node(AlgebraicCircuit::create(1));
    Probe::structure(*c).add_edge(0, 1, Vector{0.0});
    Probe::structure(*c).add_edge(1, 0, Vector{0.0});
  }
  try {
    auto c = shared->lock();
    c->invalidate_all();
    FAIL() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message().rfind("ReactiveCircuit should be a DAG: ", 0), 0u) << e.message();
  }
  EXPECT_TRUE(testing::is_poisoned(*shared));
}

TEST(ReactiveCircuit, WideLayerInParallel) {
  // 300 independent targets: target i multiplies leaf i with leaf 300. Width
  // 64 (one-entry leaves stand for every slot) makes the layer big enough to
  // go to the pool.
  std::vector<double> ps;
  for (int i = 0; i < 300; ++i) ps.push_back(i / 300.0);
  ps.push_back(0.5);
  ReactiveCircuit c = with_leaves(Semiring::LogProb, 64, ps);
  for (uint32_t i = 0; i < 300; ++i) {
    ASSERT_TRUE(c.add_sum_product({{i, 300}}, "t" + std::to_string(i)).ok());
  }
  TargetValues out = must_update(c, Semiring::LogProb);
  ASSERT_EQ(out.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    const Vector& v = out.at("t" + std::to_string(i));
    ASSERT_EQ(v.size(), 64u);
    EXPECT_NEAR(v[0], 0.5 * i / 300.0, 1e-12) << i;
    EXPECT_NEAR(v[63], 0.5 * i / 300.0, 1e-12) << i;
  }
}

// Two layers, each big enough for the pool: 400 targets over leaves and 50
// parents over 8 of them each through edges, some nodes under two tokens.
// Under Fuzzy target i is max(p_i, min(p_i, 0.5)) = p_i; parent j takes the
// largest of min(all 8), min(first 4) and min(last 4), which is the p of
// child 8j + 4. One thread gives the same bits.
TEST(ReactiveCircuit, TwoLayersOnThePool) {
  constexpr uint32_t kChildren = 400, kParents = 50, kWidth = 32;
  auto p_of = [](uint32_t i) { return (i + 1) / 1000.0; };
  auto build = [&] {
    std::vector<double> ps;
    for (uint32_t i = 0; i < kChildren; ++i) ps.push_back(p_of(i));
    ps.push_back(0.5);
    ReactiveCircuit c = with_leaves(Semiring::Fuzzy, kWidth, ps);
    for (uint32_t i = 0; i < kChildren; ++i) {
      EXPECT_TRUE(c.add_sum_product({{i}, {i, kChildren}}, "t" + std::to_string(i)).ok());
    }
    for (uint32_t j = 0; j < kParents; ++j) {
      const uint32_t parent = Probe::structure(c).add_node(AlgebraicCircuit::create(kWidth));
      Probe::target_nodes(c).emplace("p" + std::to_string(j), parent);
      std::vector<uint32_t> factors;
      for (uint32_t k = 0; k < 8; ++k) {
        const uint32_t child = c.target_nodes().at("t" + std::to_string(8 * j + k));
        const uint32_t edge = Probe::structure(c).add_edge(parent, child, Vector(kWidth, 0.0));
        factors.push_back(algebraic_m_factor(*Probe::structure(c).node(parent), edge));
      }
      AlgebraicCircuit& record = *Probe::structure(c).node(parent);
      algebraic_add_row(record, factors);
      algebraic_add_row(record, {factors.begin(), factors.begin() + 4});
      algebraic_add_row(record, {factors.begin() + 4, factors.end()});
    }
    for (const char* t : {"t0", "t7", "t399", "p3"}) {
      Probe::target_nodes(c).emplace(std::string("alias ") + t, c.target_nodes().at(t));
    }
    Probe::drop_layers(c);
    Probe::rebuild_parents(c);
    c.invalidate_all();
    return c;
  };
  ReactiveCircuit c = build();
  const TargetValues out = must_update(c, Semiring::Fuzzy);
  ASSERT_EQ(out.size(), kChildren + kParents + 4);
  for (uint32_t i = 0; i < kChildren; ++i) {
    ASSERT_EQ(out.at("t" + std::to_string(i)), Vector(kWidth, p_of(i))) << i;
  }
  for (uint32_t j = 0; j < kParents; ++j) {
    ASSERT_EQ(out.at("p" + std::to_string(j)), Vector(kWidth, p_of(8 * j + 4))) << j;
  }
  for (const char* t : {"t0", "t7", "t399", "p3"}) {
    EXPECT_EQ(out.at(std::string("alias ") + t), out.at(t)) << t;
    EXPECT_NE(out.at(std::string("alias ") + t).data(), out.at(t).data()) << t;
  }

  ReactiveCircuit alone = build();
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  const TargetValues serial = must_update(alone, Semiring::Fuzzy);
  ASSERT_EQ(serial.size(), out.size());
  for (const auto& [token, value] : out) EXPECT_EQ(serial.at(token), value) << token;
}

// Two layers (leaf targets a and b, and c over a's child edge) so that an
// update allocates at many points; failing each one in turn must leave the
// taken nodes dirty and the next update must hand out the right values.
TEST(ReactiveCircuit, AnUpdateStoppedByAnExceptionPutsItsWorkBack) {
  bool finished = false;
  for (long fail_at = 1; !finished; ++fail_at) {
    ASSERT_LT(fail_at, 1000) << "the update never finished";
    TwoLevels t;  // Fuzzy: p = min(leaf 0 = 0.8, c), c = leaf 1 = 0.5
    t.c.invalidate_all();
    const std::unordered_set<uint32_t> taken = Probe::dirty_nodes(t.c);
    std::optional<Result<TargetValues>> out;
    allocations_until_failure = fail_at;
    try {
      out.emplace(t.c.update(Semiring::Fuzzy));
    } catch (const std::bad_alloc&) {
    }
    allocations_until_failure = 0;
    if (out) {
      finished = true;
      ASSERT_TRUE(out->ok());
      EXPECT_TRUE(Probe::dirty_nodes(t.c).empty());
      continue;
    }
    EXPECT_EQ(Probe::dirty_nodes(t.c), taken) << "allocation " << fail_at;
    TargetValues again = must_update(t.c, Semiring::Fuzzy);
    ASSERT_EQ(again.size(), 2u) << "allocation " << fail_at;
    EXPECT_EQ(again.at("c")[0], 0.5);
    EXPECT_EQ(again.at("p")[0], 0.5);
  }
}

// A layer with enough arithmetic goes to the pool; when the pool cannot
// start, the update is refused as a failed start, nothing is lost and the
// lock is not poisoned.
TEST(ReactiveCircuit, AFailedPoolStartIsRefusedAndKeepsTheWork) {
  constexpr size_t kWidth = 1024;
  constexpr int kTargets = 64;  // 64 nodes of 2 * 1024 entries: pool work
  SharedCircuit shared = make_shared_circuit(with_leaves(Semiring::Fuzzy, kWidth, {0.25}));
  {
    auto c = shared->lock();
    for (int i = 0; i < kTargets; ++i) {
      ASSERT_TRUE(c->add_sum_product({{0}}, "t" + std::to_string(i)).ok());
    }
  }
  const std::unordered_set<uint32_t> taken = Probe::dirty_nodes(*shared->lock());
  ASSERT_EQ(taken.size(), static_cast<size_t>(kTargets));
  set_fork_join_start_failure_for_testing(true);
  Result<TargetValues> refused = shared->lock()->update(Semiring::Fuzzy);
  set_fork_join_start_failure_for_testing(false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.refusal().kind, Refusal::Kind::FailedStart);
  EXPECT_EQ(refused.refusal().message.rfind("failed to start a worker thread", 0), 0u)
      << refused.refusal().message;
  EXPECT_FALSE(testing::is_poisoned(*shared));
  auto c = shared->lock();
  EXPECT_EQ(Probe::dirty_nodes(*c), taken);
  TargetValues out = must_update(*c, Semiring::Fuzzy);
  ASSERT_EQ(out.size(), static_cast<size_t>(kTargets));
  EXPECT_EQ(out.at("t63")[kWidth - 1], 0.25);
}

TEST(ReactiveCircuit, ListenerStyleWritersAndAnUpdater) {
  // Leaf writes from other threads under the lock, while this thread updates.
  SharedCircuit shared = make_shared_circuit(with_leaves(Semiring::Fuzzy, 1, {0.0, 0.0}));
  shared->lock()->add_sum_product({{0}, {1}}, "t").ok();
  std::vector<std::thread> writers;
  for (uint32_t leaf = 0; leaf < 2; ++leaf) {
    writers.emplace_back([shared, leaf] {
      for (int i = 1; i <= 200; ++i) {
        auto c = shared->lock();
        (void)c->update_leaf(Semiring::Fuzzy, leaf, Vector{i / 200.0}, i);
      }
    });
  }
  double last = 0.0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (last < 1.0 && std::chrono::steady_clock::now() < deadline) {
    auto c = shared->lock();
    TargetValues out = must_update(*c, Semiring::Fuzzy);
    if (out.contains("t")) last = out.at("t")[0];
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(last, 1.0);
}

}  // namespace
}  // namespace tavix
