// Lift and drop of leaves: the exact layouts they leave (node and edge
// indices, freed slots taken again most recently freed first, row order),
// the parents sets, the nodes they mark dirty, and the values they keep.
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "circuit/reactive.h"
#include "circuit_probe.h"
#include "leaf_rows.h"
#include "vector_equality.h"

namespace tavix {
namespace {

constexpr uint32_t A = 0, B = 1, C = 2, D = 3;
constexpr Semiring kAll[] = {Semiring::LogProb, Semiring::MaxProduct, Semiring::Fuzzy,
                             Semiring::Boolean, Semiring::ProbGradient};
using Rows = std::vector<std::vector<uint32_t>>;
using Dirty = std::unordered_set<uint32_t>;
using Parents = std::vector<std::set<uint32_t>>;

// The lift's single steps leave the parents sets and dirty marks for the lift
// to set: only the circuit itself may take them.
template <typename Circuit>
concept TakesRestructuringSteps = requires(Circuit& c, AlgebraicCircuit scope) {
  c.add_scope_node(0u, scope);
} || requires(Circuit& c) {
  c.link_child(Semiring::LogProb, 0u, 0u, 0u);
} || requires(Circuit& c) {
  c.unlink_child(0u, 0u);
};
static_assert(!TakesRestructuringSteps<ReactiveCircuit>);

// Hand-built shapes and states write the circuit's records through these.
ReactiveCircuit::Graph& graph_of(ReactiveCircuit& c) { return ReactiveCircuitProbe::structure(c); }
void forget_dirty(ReactiveCircuit& c) { ReactiveCircuitProbe::set_dirty(c, {}); }
void forget_layers(ReactiveCircuit& c) { ReactiveCircuitProbe::drop_layers(c); }
bool layers_cached(const ReactiveCircuit& c) { return ReactiveCircuitProbe::layers(c).has_value(); }

// A node as the tables show it: factors as "L<leaf>" or "M<edge>(<parent>><child>)".
struct NodeTable {
  std::vector<std::string> factors;
  Rows rows;
  bool operator==(const NodeTable&) const = default;
};
using Tables = std::map<uint32_t, NodeTable>;

std::ostream& operator<<(std::ostream& out, const NodeTable& t) {
  out << "factors [";
  for (const auto& f : t.factors) out << f << " ";
  out << "] rows [";
  for (const auto& row : t.rows) {
    out << "[";
    for (uint32_t f : row) out << f << " ";
    out << "]";
  }
  return out << "]";
}

// Every live node; also checks that each record's maps agree with its table.
Tables tables_of(const ReactiveCircuit& c) {
  Tables out;
  for (uint32_t n : c.structure().node_indices()) {
    const AlgebraicCircuit& r = *c.structure().node(n);
    NodeTable t;
    size_t leaves = 0, edges = 0;
    for (uint32_t i = 0; i < r.factors.size(); ++i) {
      const Factor f = r.factors[i];
      if (f.kind == FactorKind::L) {
        ++leaves;
        EXPECT_EQ(r.leaf_factors.at(f.id), i) << "node " << n;
        t.factors.push_back("L" + std::to_string(f.id));
      } else {
        ++edges;
        EXPECT_EQ(r.m_factors.at(f.id), i) << "node " << n;
        auto e = c.structure().edge(f.id);
        EXPECT_TRUE(e && e->parent == n) << "node " << n << " edge " << f.id;
        t.factors.push_back("M" + std::to_string(f.id) + "(" + std::to_string(e ? e->parent : 0) +
                            ">" + std::to_string(e ? e->child : 0) + ")");
      }
    }
    EXPECT_EQ(leaves, r.leaf_factors.size()) << "node " << n;
    EXPECT_EQ(edges, r.m_factors.size()) << "node " << n;
    t.rows = r.rows;
    out.emplace(n, std::move(t));
  }
  return out;
}

Parents parents_of(const ReactiveCircuit& c) {
  Parents out;
  for (const Leaf& leaf : c.leafs()) out.push_back(leaf.parents);
  return out;
}

// One leaf per probability, each holding `value_size` entries (under
// ProbGradient its own derivative entry set).
ReactiveCircuit with_leaves(Semiring s, size_t value_size, const std::vector<double>& ps) {
  ReactiveCircuit c = ReactiveCircuit::create(value_size);
  for (double p : ps) {
    auto index = static_cast<uint32_t>(c.leafs().size());
    Result<Leaf> leaf = Leaf::from_probability(s, Vector{p}, 0.0, std::to_string(index), index);
    EXPECT_TRUE(leaf.ok());
    leaf->value = stored_from_probability(s, Vector(value_size, p), index, value_size).value();
    c.push_leaf(std::move(leaf).value());
  }
  return c;
}

void attach(ReactiveCircuit& c, uint32_t parent, uint32_t row, uint32_t child) {
  const uint32_t edge = graph_of(c).add_edge(parent, child, Vector(c.value_size(), 0.0));
  AlgebraicCircuit& p = *graph_of(c).node(parent);
  algebraic_row_insert(p, row, algebraic_m_factor(p, edge));
  forget_layers(c);
  ReactiveCircuitProbe::rebuild_parents(c);
}

// A new node holding the products (leaf indices), hung below `parent` by an
// edge whose factor joins the parent's row.
uint32_t add_child(ReactiveCircuit& c, uint32_t parent, uint32_t row, const SumProduct& products) {
  AlgebraicCircuit record = AlgebraicCircuit::create(static_cast<uint32_t>(c.value_size()));
  for (const auto& product : products) testing::add_leaf_row(record, product);
  const uint32_t child = graph_of(c).add_node(std::move(record));
  attach(c, parent, row, child);
  return child;
}

TargetValues must_update(ReactiveCircuit& c, Semiring s) {
  Result<TargetValues> r = c.update(s);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.refusal().message);
  return r.ok() ? std::move(r).value() : TargetValues{};
}

double full_value(ReactiveCircuit& c, const std::string& token = "t") {
  c.invalidate_all();
  return must_update(c, Semiring::LogProb).at(token)[0];
}

std::set<std::string> tokens(const TargetValues& values) {
  std::set<std::string> out;
  for (const auto& [token, value] : values) out.insert(token);
  return out;
}

// Leaves A = 0.5, B = 0.4, C = 0.3, D = 0.2 under LogProb, one entry each.
ReactiveCircuit abcd() { return with_leaves(Semiring::LogProb, 1, {0.5, 0.4, 0.3, 0.2}); }

// --- the worked examples ------------------------------------------------------

TEST(Restructure, DropIntoChildAndIntoNewNode) {
  // Node 0: factors L(A), L(C), M(0->1); rows A·node1, A·C. Node 1: B.
  ReactiveCircuit c = abcd();
  ASSERT_TRUE(c.add_sum_product({{A}, {A, C}}, "t").ok());
  add_child(c, 0, 0, {{B}});
  ASSERT_EQ(tables_of(c), (Tables{{0, {{"L0", "L2", "M0(0>1)"}, {{0, 2}, {0, 1}}}},
                                  {1, {{"L1"}, {{0}}}}}));
  EXPECT_NEAR(full_value(c), 0.5 * 0.4 + 0.5 * 0.3, 1e-12);

  ASSERT_TRUE(c.drop_leaf(Semiring::LogProb, A).ok());
  EXPECT_EQ(tables_of(c), (Tables{{0, {{"L2", "M0(0>1)", "M1(0>2)"}, {{1}, {0, 2}}}},
                                  {1, {{"L1", "L0"}, {{0, 1}}}},
                                  {2, {{"L0"}, {{0}}}}}));
  EXPECT_EQ(parents_of(c), (Parents{{0, 1, 2}, {0, 1}, {0}, {}}));
  EXPECT_EQ(ReactiveCircuitProbe::dirty_nodes(c), (Dirty{1, 2}));  // not node 0: its value is unchanged
  EXPECT_FALSE(layers_cached(c));

  // Node 0 is not recomputed, but the new edges are filled for it: a change
  // of C then reads them.
  EXPECT_TRUE(must_update(c, Semiring::LogProb).empty());
  ASSERT_TRUE(c.update_leaf(Semiring::LogProb, C, Vector{0.1}, 1.0).ok());
  EXPECT_NEAR(must_update(c, Semiring::LogProb).at("t")[0], 0.5 * 0.4 + 0.5 * 0.1, 1e-12);
}

TEST(Restructure, LiftSplitsTheNodeIntoInAndOutOfScope) {
  // Node 0: factors L(C), M(0->1); rows node1, C. Node 1: A·B + A + D.
  ReactiveCircuit c = abcd();
  ASSERT_TRUE(c.add_sum_product({{}, {C}}, "t").ok());
  add_child(c, 0, 0, {{A, B}, {A}, {D}});
  ASSERT_EQ(tables_of(c), (Tables{{0, {{"L2", "M0(0>1)"}, {{1}, {0}}}},
                                  {1, {{"L0", "L1", "L3"}, {{0, 1}, {0}, {2}}}}}));
  EXPECT_NEAR(full_value(c), 0.5 * 0.4 + 0.5 + 0.2 + 0.3, 1e-12);

  ASSERT_TRUE(c.lift_leaf(Semiring::LogProb, A).ok());
  // Out of scope (D) becomes node 2 before in scope (B) becomes node 3; the
  // freed edge 0 is taken by the first new edge.
  EXPECT_EQ(tables_of(c),
            (Tables{{0, {{"L2", "L0", "M0(0>3)", "M1(0>2)"}, {{3}, {0}, {1}, {1, 2}}}},
                    {2, {{"L3"}, {{0}}}},
                    {3, {{"L1"}, {{0}}}}}));
  EXPECT_EQ(parents_of(c), (Parents{{0}, {0, 3}, {0}, {0, 2}}));
  EXPECT_EQ(ReactiveCircuitProbe::dirty_nodes(c), (Dirty{2, 3}));  // not the parent
  EXPECT_TRUE(must_update(c, Semiring::LogProb).empty());
  EXPECT_NEAR(full_value(c), 0.5 * 0.4 + 0.5 + 0.2 + 0.3, 1e-12);
}

TEST(Restructure, LiftOutOfARootMakesANewRoot) {
  ReactiveCircuit c = abcd();
  ASSERT_TRUE(c.add_sum_product({{A, B}, {C}}, "t").ok());
  EXPECT_NEAR(full_value(c), 0.5 * 0.4 + 0.3, 1e-12);

  ASSERT_TRUE(c.lift_leaf(Semiring::LogProb, A).ok());
  EXPECT_EQ(tables_of(c), (Tables{{1, {{"L0", "M0(1>3)", "M1(1>2)"}, {{2}, {0, 1}}}},
                                  {2, {{"L2"}, {{0}}}},
                                  {3, {{"L1"}, {{0}}}}}));
  EXPECT_EQ(c.target_nodes().at("t"), 1u);
  EXPECT_EQ(parents_of(c), (Parents{{1}, {1, 3}, {1, 2}, {}}));
  EXPECT_EQ(ReactiveCircuitProbe::dirty_nodes(c), (Dirty{1, 2, 3}));
  // The new root is dirty, so its target is in the next update.
  TargetValues out = must_update(c, Semiring::LogProb);
  EXPECT_EQ(tokens(out), (std::set<std::string>{"t"}));
  EXPECT_NEAR(out.at("t")[0], 0.3 + 0.5 * 0.4, 1e-12);

  // The slot of the removed node 0 is taken by the next new node.
  ASSERT_TRUE(c.drop_leaf(Semiring::LogProb, C).ok());
  EXPECT_EQ(tables_of(c), (Tables{{0, {{"L2"}, {{0}}}},
                                  {1, {{"L0", "M0(1>3)", "M1(1>2)"}, {{2}, {0, 1}}}},
                                  {2, {{"M2(2>0)"}, {{0}}}},
                                  {3, {{"L1"}, {{0}}}}}));
  EXPECT_EQ(parents_of(c), (Parents{{1}, {1, 3}, {0, 1, 2}, {}}));
  EXPECT_EQ(ReactiveCircuitProbe::dirty_nodes(c), (Dirty{0}));
  EXPECT_NEAR(full_value(c), 0.3 + 0.5 * 0.4, 1e-12);
}

TEST(Restructure, ParentWithLargerIndexIsLiftedInTheSameCall) {
  // Node 1 (root, "t") = C·node0, node 0 = A + B.
  ReactiveCircuit c = abcd();
  AlgebraicCircuit child = AlgebraicCircuit::create(1);
  for (uint32_t leaf : {A, B}) testing::add_leaf_row(child, {leaf});
  ASSERT_EQ(graph_of(c).add_node(std::move(child)), 0u);
  ASSERT_TRUE(c.add_sum_product({{C}}, "t").ok());
  attach(c, 1, 0, 0);
  ASSERT_EQ(tables_of(c), (Tables{{0, {{"L0", "L1"}, {{0}, {1}}}},
                                  {1, {{"L2", "M0(1>0)"}, {{0, 1}}}}}));
  EXPECT_NEAR(full_value(c), 0.3 * (0.5 + 0.4), 1e-12);
  forget_dirty(c);

  // Node 0 is lifted into node 1, which then holds A and is reached later in
  // the same call: A rises two levels, above a new root in the freed slot 0.
  ASSERT_TRUE(c.lift_leaf(Semiring::LogProb, A).ok());
  EXPECT_EQ(tables_of(c), (Tables{{0, {{"L0", "M1(0>4)", "M3(0>3)"}, {{2}, {0, 1}}}},
                                  {2, {{"L1"}, {{0}}}},
                                  {3, {{"L2", "M2(3>2)"}, {{0, 1}}}},
                                  {4, {{"L2"}, {{0}}}}}));
  EXPECT_EQ(c.target_nodes().at("t"), 0u);
  EXPECT_EQ(parents_of(c), (Parents{{0}, {0, 2, 3}, {0, 3, 4}, {}}));
  EXPECT_EQ(ReactiveCircuitProbe::dirty_nodes(c), (Dirty{0, 2, 3, 4}));
  TargetValues out = must_update(c, Semiring::LogProb);
  EXPECT_EQ(tokens(out), (std::set<std::string>{"t"}));
  EXPECT_NEAR(out.at("t")[0], 0.3 * 0.4 + 0.5 * 0.3, 1e-12);
}

// --- further shapes -------------------------------------------------------------

// Lifts of A out of node 1 below the root row C·node1.
TEST(Restructure, LiftShapes) {
  struct Case {
    const char* name;
    SumProduct child;
    Tables after;
    Dirty dirty;
    double value;
  };
  const Case cases[] = {
      // Every row holds A: no out-of-scope node, the row C·node1 goes; the
      // parent gets C·A for the row A alone and C·A·node2 for A·B.
      {"all rows hold the leaf",
       {{A, B}, {A}},
       {{0, {{"L2", "L0", "M0(0>2)"}, {{0, 1}, {0, 1, 2}}}}, {2, {{"L1"}, {{0}}}}},
       {2},
       0.3 * 0.5 + 0.3 * 0.5 * 0.4},
      // Two rows of A alone both count: two equal rows C·A, no new node.
      {"two rows of the leaf alone",
       {{A}, {A}},
       {{0, {{"L2", "L0"}, {{0, 1}, {0, 1}}}}},
       {},
       2 * 0.3 * 0.5},
      // A alone and D: the row C·node1 becomes C·node2 in place, then C·A.
      {"leaf alone and a row without it",
       {{A}, {D}},
       {{0, {{"L2", "L0", "M0(0>2)"}, {{0, 2}, {0, 1}}}}, {2, {{"L3"}, {{0}}}}},
       {2},
       0.3 * 0.5 + 0.3 * 0.2},
  };
  for (const Case& k : cases) {
    ReactiveCircuit c = abcd();
    ASSERT_TRUE(c.add_sum_product({{C}}, "t").ok());
    add_child(c, 0, 0, k.child);
    const double before = full_value(c);
    EXPECT_NEAR(before, k.value, 1e-12) << k.name;
    ASSERT_TRUE(c.lift_leaf(Semiring::LogProb, A).ok());
    EXPECT_EQ(tables_of(c), k.after) << k.name;
    EXPECT_EQ(ReactiveCircuitProbe::dirty_nodes(c), k.dirty) << k.name;
    EXPECT_EQ(c.leafs()[A].parents, (std::set<uint32_t>{0})) << k.name;
    EXPECT_NEAR(full_value(c), k.value, 1e-12) << k.name;
  }
}

// Drops of A out of the root.
TEST(Restructure, DropShapes) {
  struct Case {
    const char* name;
    SumProduct root;
    SumProduct child;  // hung into row 0 of the root when not empty
    Tables after;
    Dirty dirty;
    double value;
  };
  const Case cases[] = {
      // One new child per row without a child.
      {"two rows without a child",
       {{A, B}, {A, C}},
       {},
       {{0, {{"L1", "L2", "M0(0>1)", "M1(0>2)"}, {{0, 2}, {1, 3}}}},
        {1, {{"L0"}, {{0}}}},
        {2, {{"L0"}, {{0}}}}},
       {1, 2},
       0.5 * 0.4 + 0.5 * 0.3},
      // Every row of the referenced child takes the leaf.
      {"child with two rows",
       {{A}},
       {{B}, {C}},
       {{0, {{"M0(0>1)"}, {{0}}}}, {1, {{"L1", "L2", "L0"}, {{0, 2}, {1, 2}}}}},
       {1},
       0.5 * (0.4 + 0.3)},
      // An empty product (the one) is no row emptied by the drop: it stays.
      {"empty product",
       {{}, {A}},
       {},
       {{0, {{"M0(0>1)"}, {{}, {0}}}}, {1, {{"L0"}, {{0}}}}},
       {1},
       1.0 + 0.5},
      // A child of a row without the leaf is untouched but marked.
      {"untouched child",
       {{A}, {}},
       {{B}},
       {{0, {{"M0(0>1)", "M1(0>2)"}, {{1}, {0}}}},
        {1, {{"L1"}, {{0}}}},
        {2, {{"L0"}, {{0}}}}},
       {1, 2},
       0.5 + 0.4},
  };
  for (const Case& k : cases) {
    ReactiveCircuit c = abcd();
    ASSERT_TRUE(c.add_sum_product(SumProduct(k.root), "t").ok());
    if (!k.child.empty()) add_child(c, 0, k.root.size() - 1, k.child);
    EXPECT_NEAR(full_value(c), k.value, 1e-12) << k.name;
    ASSERT_TRUE(c.drop_leaf(Semiring::LogProb, A).ok());
    EXPECT_EQ(tables_of(c), k.after) << k.name;
    EXPECT_EQ(ReactiveCircuitProbe::dirty_nodes(c), k.dirty) << k.name;
    EXPECT_TRUE(must_update(c, Semiring::LogProb).empty()) << k.name;
    EXPECT_NEAR(full_value(c), k.value, 1e-12) << k.name;
  }
}

// A row that would hold the same leaf twice keeps it once: the one rewrite
// that changes a value (A·A = 0.25 becomes A = 0.5). Here the node holding
// the leaf twice on one path lies above a node of smaller index, so the call
// reaches it afterwards and moves the leaf once more.
TEST(Restructure, RepeatedFactorIsKeptOnce) {
  {
    // Node 1 (root) = A·node0, node 0 = A.
    ReactiveCircuit c = abcd();
    AlgebraicCircuit child = AlgebraicCircuit::create(1);
    testing::add_leaf_row(child, {A});
    ASSERT_EQ(graph_of(c).add_node(std::move(child)), 0u);
    ASSERT_TRUE(c.add_sum_product({{A}}, "t").ok());
    attach(c, 1, 0, 0);
    EXPECT_NEAR(full_value(c), 0.25, 1e-12);
    ASSERT_TRUE(c.lift_leaf(Semiring::LogProb, A).ok());
    EXPECT_EQ(tables_of(c), (Tables{{0, {{"L0"}, {{0}}}}}));
    EXPECT_EQ(c.target_nodes().at("t"), 0u);
    EXPECT_NEAR(full_value(c), 0.5, 1e-12);
  }
  {
    // Node 0 (root) = A·node1, node 1 = A·B.
    ReactiveCircuit c = abcd();
    ASSERT_TRUE(c.add_sum_product({{A}}, "t").ok());
    add_child(c, 0, 0, {{A, B}});
    EXPECT_NEAR(full_value(c), 0.5 * 0.5 * 0.4, 1e-12);
    ASSERT_TRUE(c.drop_leaf(Semiring::LogProb, A).ok());
    EXPECT_EQ(tables_of(c), (Tables{{0, {{"M0(0>1)"}, {{0}}}},
                                    {1, {{"L1", "M1(1>2)"}, {{0, 1}}}},
                                    {2, {{"L0"}, {{0}}}}}));
    EXPECT_NEAR(full_value(c), 0.5 * 0.4, 1e-12);
  }
}

TEST(Restructure, RepeatedDropsBuildAChain) {
  ReactiveCircuit c = abcd();
  ASSERT_TRUE(c.add_sum_product({{A}, {B}}, "t").ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.drop_leaf(Semiring::LogProb, A).ok());
  EXPECT_EQ(tables_of(c), (Tables{{0, {{"L1", "M0(0>1)"}, {{1}, {0}}}},
                                  {1, {{"M1(1>2)"}, {{0}}}},
                                  {2, {{"M2(2>3)"}, {{0}}}},
                                  {3, {{"L0"}, {{0}}}}}));
  EXPECT_EQ(parents_of(c), (Parents{{0, 1, 2, 3}, {0}, {}, {}}));
  EXPECT_NEAR(full_value(c), 0.5 + 0.4, 1e-12);
  // Lifting back shortens the chain from its bottom.
  ASSERT_TRUE(c.lift_leaf(Semiring::LogProb, A).ok());
  EXPECT_EQ(c.leafs()[A].parents, (std::set<uint32_t>{0, 1, 2}));
  EXPECT_EQ(tables_of(c).at(2), (NodeTable{{"L0"}, {{0}}}));
  EXPECT_NEAR(full_value(c), 0.5 + 0.4, 1e-12);
}

TEST(Restructure, DropThenLiftRestoresTheValueNotTheLayout) {
  ReactiveCircuit c = abcd();
  ASSERT_TRUE(c.add_sum_product({{A, B}, {C}}, "t").ok());
  ASSERT_TRUE(c.drop_leaf(Semiring::LogProb, A).ok());
  // Node 0 = B·node1 + C, node 1 = A.
  ASSERT_EQ(tables_of(c), (Tables{{0, {{"L1", "L2", "M0(0>1)"}, {{0, 2}, {1}}}},
                                  {1, {{"L0"}, {{0}}}}}));
  ASSERT_TRUE(c.lift_leaf(Semiring::LogProb, A).ok());
  EXPECT_EQ(tables_of(c), (Tables{{0, {{"L1", "L2", "L0"}, {{1}, {0, 2}}}}}));  // C, then B·A
  EXPECT_EQ(parents_of(c), (Parents{{0}, {0}, {0}, {}}));
  EXPECT_NEAR(full_value(c), 0.5 * 0.4 + 0.3, 1e-12);
}

TEST(Restructure, LeafThatNoNodeHoldsMovesNothing) {
  for (bool lift : {true, false}) {
    ReactiveCircuit c = abcd();
    ASSERT_TRUE(c.add_sum_product({{A, B}, {C}}, "t").ok());
    must_update(c, Semiring::LogProb);
    ASSERT_TRUE(layers_cached(c));
    const Tables before = tables_of(c);
    const Status moved = lift ? c.lift_leaf(Semiring::LogProb, D) : c.drop_leaf(Semiring::LogProb, D);
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(tables_of(c), before);
    EXPECT_FALSE(layers_cached(c));  // the cache goes all the same
    EXPECT_TRUE(ReactiveCircuitProbe::dirty_nodes(c).empty());
    EXPECT_EQ(parents_of(c), (Parents{{0}, {0}, {0}, {}}));
  }
}

TEST(Restructure, LeafIndexOutOfRangeIsRefusedBeforeAnyChange) {
  for (bool lift : {true, false}) {
    ReactiveCircuit c = abcd();
    ASSERT_TRUE(c.add_sum_product({{A, B}, {C}}, "t").ok());
    must_update(c, Semiring::LogProb);
    const Tables before = tables_of(c);
    const Status moved = lift ? c.lift_leaf(Semiring::LogProb, 4) : c.drop_leaf(Semiring::LogProb, 4);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.refusal().kind, Refusal::Kind::Index);
    EXPECT_EQ(moved.refusal().message, "leaf index 4 is out of range for a circuit of 4 leaves");
    EXPECT_EQ(tables_of(c), before);
    EXPECT_TRUE(layers_cached(c));
    EXPECT_TRUE(ReactiveCircuitProbe::dirty_nodes(c).empty());
  }
}

// New edges start at the semiring's zero until their child delivers.
TEST(Restructure, NewEdgesHoldTheZero) {
  struct Case {
    Semiring s;
    double zero;
  };
  const Case cases[] = {{Semiring::LogProb, -INFINITY}, {Semiring::MaxProduct, -INFINITY},
                        {Semiring::Fuzzy, 0.0}, {Semiring::Boolean, 0.0},
                        {Semiring::ProbGradient, 0.0}};
  for (const Case& k : cases) {
    ReactiveCircuit c = with_leaves(k.s, 2, {0.5});
    ASSERT_TRUE(c.add_sum_product({{A}}, "t").ok());
    ASSERT_TRUE(c.drop_leaf(k.s, A).ok());
    EXPECT_EQ(*c.structure().edge(0)->value, (Vector{k.zero, k.zero})) << semiring_name(k.s);
  }
}

// --- values under random moves ------------------------------------------------

void expect_close(const TargetValues& got, const TargetValues& want, const std::string& where) {
  for (const auto& [token, value] : got) {
    ASSERT_TRUE(want.contains(token)) << where;
    const Vector& w = want.at(token);
    ASSERT_EQ(value.size(), w.size()) << where;
    for (size_t i = 0; i < w.size(); ++i) {
      EXPECT_NEAR(value[i], w[i], 1e-9 * std::max(1.0, std::fabs(w[i])))
          << where << " target " << token << " entry " << i;
    }
  }
}

// Random circuits from sum-products, random lifts and drops, with leaf
// changes in between: every update after a move agrees with the same
// circuit never moved, under every semiring.
TEST(Restructure, MovesKeepValuesUnderEverySemiring) {
  constexpr uint32_t kLeaves = 6;
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    auto below = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
    auto probability = [&] { return below(5) == 0 ? 0.0 : std::uniform_real_distribution<double>(0.05, 1.0)(rng); };
    std::vector<double> ps;
    for (uint32_t i = 0; i < kLeaves; ++i) ps.push_back(probability());
    std::vector<std::pair<std::string, SumProduct>> targets(1 + below(2));
    for (size_t t = 0; t < targets.size(); ++t) {
      SumProduct sp(1 + below(5));
      for (auto& product : sp) {
        product.resize(below(4));
        for (uint32_t& leaf : product) leaf = below(kLeaves);
      }
      targets[t] = {"t" + std::to_string(t), sp};
    }
    struct Step {
      bool lift;
      uint32_t leaf;
      uint32_t changed;
      double p;
    };
    std::vector<Step> steps;
    for (int i = 0; i < 30; ++i) steps.push_back({below(2) == 0, below(kLeaves), below(kLeaves), probability()});

    for (Semiring s : kAll) {
      const size_t width = s == Semiring::ProbGradient ? kLeaves + 1 : 1;
      ReactiveCircuit moved = with_leaves(s, width, ps);
      ReactiveCircuit still = with_leaves(s, width, ps);
      for (const auto& [token, sp] : targets) {
        ASSERT_TRUE(moved.add_sum_product(SumProduct(sp), token).ok());
        ASSERT_TRUE(still.add_sum_product(SumProduct(sp), token).ok());
      }
      must_update(moved, s);
      TargetValues want = must_update(still, s);
      for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        const std::string where = std::string(semiring_name(s)) + " seed " + std::to_string(seed) +
                                  " step " + std::to_string(i);
        ASSERT_TRUE((step.lift ? moved.lift_leaf(s, step.leaf) : moved.drop_leaf(s, step.leaf)).ok());
        ASSERT_EQ(parents_of(moved), ReactiveCircuitProbe::parents_from_graph(moved)) << where;
        for (uint32_t n : moved.structure().node_indices()) {
          ASSERT_LE(moved.structure().incoming(n).size(), 1u) << where << ": below a root, a tree";
        }
        expect_close(must_update(moved, s), want, where + " after the move");
        // A change after the move reads the edges the move left.
        ASSERT_TRUE(moved.update_leaf(s, step.changed, Vector{step.p}, 1.0 + i).ok());
        ASSERT_TRUE(still.update_leaf(s, step.changed, Vector{step.p}, 1.0 + i).ok());
        still.invalidate_all();
        want = must_update(still, s);
        expect_close(must_update(moved, s), want, where + " after a change");
      }
      moved.invalidate_all();
      TargetValues all = must_update(moved, s);
      EXPECT_EQ(all.size(), targets.size());
      expect_close(all, want, std::string(semiring_name(s)) + " seed " + std::to_string(seed));
    }
  }
}

}  // namespace
}  // namespace tavix
