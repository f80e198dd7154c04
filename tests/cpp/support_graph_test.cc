/*
 * Tests for StableGraph: node and edge indices stay put when others are removed, freed slots are
 * reused most recently freed first, adjacency lists come out newest edge first, removing a node
 * frees its edges, and toposort returns either an ordering of the live nodes or a Cycle naming one
 * node on a cycle.
 */
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/stable_graph.h"

namespace tavix {
namespace {

using Graph = StableGraph<int, int>;
using Ids = std::vector<uint32_t>;

// Copies the span into a vector so it can be compared with an Ids literal.
Ids list(std::span<const uint32_t> s) { return Ids(s.begin(), s.end()); }

TEST(StableGraph, FreedIndicesAreReusedMostRecentFirst) {
  Graph g;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g.add_node(i), static_cast<uint32_t>(i));
  EXPECT_EQ(g.remove_node(1), 1);
  EXPECT_EQ(g.remove_node(3), 3);
  EXPECT_EQ(g.node(1), nullptr);
  EXPECT_EQ(*g.node(4), 4);  // others keep their index
  EXPECT_EQ(g.node_indices(), (Ids{0, 2, 4}));
  // Node 1 was freed before node 3, so the free slots act as a stack: 3 comes back, then 1, and
  // only then the fresh index 5, which raises the bound to 6.
  EXPECT_EQ(g.add_node(30), 3u);  // freed last, handed out first
  EXPECT_EQ(g.add_node(10), 1u);
  EXPECT_EQ(g.add_node(50), 5u);
  EXPECT_EQ(g.node_bound(), 6u);
  EXPECT_FALSE(g.remove_node(9).has_value());
}

TEST(StableGraph, EdgeIndicesAndListsMostRecentFirst) {
  Graph g;
  uint32_t a = g.add_node(0), b = g.add_node(1), c = g.add_node(2);
  uint32_t e0 = g.add_edge(a, b, 100);
  uint32_t e1 = g.add_edge(a, c, 101);
  uint32_t e2 = g.add_edge(b, c, 102);
  EXPECT_EQ((Ids{e0, e1, e2}), (Ids{0, 1, 2}));
  // Edge 1 was added after edge 0, so it heads a's outgoing list.
  EXPECT_EQ(list(g.outgoing(a)), (Ids{1, 0}));
  EXPECT_EQ(list(g.incoming(c)), (Ids{2, 1}));
  auto edge = g.edge(e2);
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->parent, b);
  EXPECT_EQ(edge->child, c);
  EXPECT_EQ(*edge->value, 102);
  EXPECT_EQ(g.remove_edge(e0), 100);
  EXPECT_EQ(g.remove_edge(e2), 102);
  EXPECT_FALSE(g.edge(e0).has_value());
  EXPECT_EQ(g.add_edge(c, a, 200), 2u);  // the most recently freed edge slot
  EXPECT_EQ(g.add_edge(b, a, 201), 0u);
  // Edge 0 (b to a) was added after edge 2 (c to a), so it comes first.
  EXPECT_EQ(list(g.incoming(a)), (Ids{0, 2}));
  EXPECT_EQ(list(g.outgoing(a)), (Ids{1}));
}

TEST(StableGraph, RemovingANodeFreesItsEdges) {
  Graph g;
  uint32_t a = g.add_node(0), b = g.add_node(1), c = g.add_node(2);
  g.add_edge(a, b, 0);  // 0
  g.add_edge(b, c, 0);  // 1
  g.add_edge(a, c, 0);  // 2
  g.remove_node(b);  // outgoing edge 1 first, then incoming edge 0
  EXPECT_EQ(g.edge_indices(), (Ids{2}));
  EXPECT_EQ(list(g.outgoing(a)), (Ids{2}));
  EXPECT_EQ(list(g.incoming(c)), (Ids{2}));
  // Edge 1 was freed before edge 0, so slot 0 is handed out first and slot 1 next.
  EXPECT_EQ(g.add_edge(a, c, 0), 0u);
  EXPECT_EQ(g.add_edge(a, c, 0), 1u);
}

TEST(StableGraph, ToposortPutsParentsFirst) {
  Graph g;
  for (int i = 0; i < 5; ++i) g.add_node(i);
  // 4 -> 2 -> 0, 4 -> 1, 3 -> 1; index order is not the answer.
  g.add_edge(4, 2, 0);
  g.add_edge(2, 0, 0);
  g.add_edge(4, 1, 0);
  g.add_edge(3, 1, 0);
  // Removing node 3 also frees edge 3 to 1, leaving 1 with the single parent 4 and four nodes to
  // sort.
  g.remove_node(3);
  auto sorted = g.toposort();
  ASSERT_TRUE(std::holds_alternative<Ids>(sorted));
  Ids order = std::get<Ids>(sorted);
  ASSERT_EQ(order.size(), 4u);
  auto pos = [&](uint32_t n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  EXPECT_LT(pos(4), pos(2));
  EXPECT_LT(pos(2), pos(0));
  EXPECT_LT(pos(4), pos(1));
  // The find misses, so pos returns order.size(), which is 4.
  EXPECT_EQ(pos(3), 4);  // removed: absent
}

TEST(StableGraph, CycleReportsANodeOnIt) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    Ids on_cycle;
  };
  // Any node on the cycle is an acceptable report; nodes 0, 3 and 4 in the longer cases sit on
  // tails and must not be named.
  const Case cases[] = {
      {"self loop", {{1, 1}}, {1}},
      {"three ring below a tail", {{0, 1}, {1, 2}, {2, 3}, {3, 1}}, {1, 2, 3}},
      {"ring feeding a tail", {{1, 2}, {2, 1}, {2, 3}, {3, 4}}, {1, 2}},
  };
  for (const Case& c : cases) {
    Graph g;
    for (int i = 0; i < 5; ++i) g.add_node(i);
    for (auto [p, ch] : c.edges) g.add_edge(p, ch, 0);
    auto sorted = g.toposort();
    ASSERT_TRUE(std::holds_alternative<Cycle>(sorted)) << c.name;
    uint32_t n = std::get<Cycle>(sorted).node;
    EXPECT_NE(std::find(c.on_cycle.begin(), c.on_cycle.end(), n), c.on_cycle.end())
        << c.name << ": reported " << n;
  }
}

}  // namespace
}  // namespace tavix
