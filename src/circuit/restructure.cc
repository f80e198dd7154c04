// Lift and drop of leaves, and the refresh of the parents sets that ends
// both. The steps follow one fixed order because the layout they leave (node
// and edge indices, which freed slot is taken again, row order) is what later
// moves and the exported graph see.
#include <algorithm>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "circuit/reactive.h"
#include "support/fatal_error.h"

namespace tavix {
namespace {

AlgebraicCircuit& live_node(ReactiveCircuit::Graph& graph, uint32_t node) {
  AlgebraicCircuit* record = graph.node(node);
  if (record == nullptr) fatal(fmt::format("node {} is not a live node of the circuit", node));
  return *record;
}

const std::vector<uint32_t>& row_at(const AlgebraicCircuit& record, uint32_t row) {
  if (row >= record.rows.size()) {
    fatal(fmt::format("row index {} is out of range for {} rows", row, record.rows.size()));
  }
  return record.rows[row];
}

void remove_empty_rows(AlgebraicCircuit& record) {
  std::erase_if(record.rows, [](const std::vector<uint32_t>& row) { return row.empty(); });
}

// Appends the leaves held by the node and by every node below it.
void leaves_at_and_below(const ReactiveCircuit::Graph& graph, uint32_t node,
                         std::vector<uint32_t>& out) {
  std::vector<uint32_t> todo{node};
  std::unordered_set<uint32_t> seen{node};
  while (!todo.empty()) {
    const uint32_t n = todo.back();
    todo.pop_back();
    for (const auto& [leaf, factor] : graph.node(n)->leaf_factors) out.push_back(leaf);
    for (uint32_t e : graph.outgoing(n)) {
      const uint32_t child = graph.edge(e)->child;
      if (seen.insert(child).second) todo.push_back(child);
    }
  }
}

}  // namespace

uint32_t ReactiveCircuit::unlink_child(uint32_t parent, uint32_t child) {
  layers_.reset();
  std::optional<uint32_t> edge;
  for (uint32_t e : structure_.outgoing(parent)) {
    if (structure_.edge(e)->child == child) {
      edge = e;
      break;
    }
  }
  if (!edge) fatal(fmt::format("node {} has no edge to node {}", parent, child));
  AlgebraicCircuit& record = live_node(structure_, parent);
  auto found = record.m_factors.find(*edge);
  if (found == record.m_factors.end()) {
    fatal(fmt::format("node {} has no factor for its edge {}", parent, *edge));
  }
  const uint32_t factor = found->second;
  const std::vector<uint32_t> rows = algebraic_rows_with(record, factor);
  if (rows.empty()) fatal(fmt::format("no row of node {} uses its edge {}", parent, *edge));
  algebraic_remove_factor(record, factor);
  structure_.remove_edge(*edge);
  return rows.front();
}

void ReactiveCircuit::link_child(Semiring semiring, uint32_t parent, uint32_t child, uint32_t row) {
  layers_.reset();
  const uint32_t edge =
      structure_.add_edge(parent, child, Vector(value_size_, semiring_zero(semiring)));
  AlgebraicCircuit& record = live_node(structure_, parent);
  algebraic_row_insert(record, row, algebraic_m_factor(record, edge));
}

uint32_t ReactiveCircuit::add_scope_node(uint32_t leaf, AlgebraicCircuit scope) {
  if (auto found = scope.leaf_factors.find(leaf); found != scope.leaf_factors.end()) {
    algebraic_remove_factor(scope, found->second);
    remove_empty_rows(scope);
  }
  // The new node's edges in ascending factor order, so that the edge indices
  // they take do not depend on the hash map's order.
  std::vector<std::pair<uint32_t, uint32_t>> edges;  // (factor, old edge)
  for (const auto& [edge, factor] : scope.m_factors) edges.emplace_back(factor, edge);
  std::sort(edges.begin(), edges.end());
  const uint32_t node = structure_.add_node(std::move(scope));
  for (const auto& [factor, old_edge] : edges) {
    auto old = structure_.edge(old_edge);
    if (!old) fatal(fmt::format("edge {} is not a live edge of the circuit", old_edge));
    // A second handle on the child's last result: the new edge holds it at once.
    const Vector shared = *old->value;
    const uint32_t edge = structure_.add_edge(node, old->child, shared);
    algebraic_rename_m_factor(live_node(structure_, node), factor, old_edge, edge);
  }
  return node;
}

Status ReactiveCircuit::lift_leaf(Semiring semiring, size_t index) {
  if (index >= leafs_.size()) return leaf_out_of_range(index);
  const auto leaf = static_cast<uint32_t>(index);
  layers_.reset();
  const double zero = semiring_zero(semiring);
  const auto width = static_cast<uint32_t>(value_size_);
  // Nodes made by this call are never visited; a parent with a larger index
  // than the node lifted below it receives the leaf and is lifted in turn.
  const std::set<uint32_t> snapshot = leafs_[leaf].parents;
  // A lift changes the ancestors of everything below a lifted node, so the
  // parents of the leaves held there are refreshed, with the leaf's own.
  std::vector<uint32_t> affected{leaf};
  std::vector<uint32_t> touched;
  for (const uint32_t node : snapshot) {
    if (!live_node(structure_, node).leaf_factors.contains(leaf)) continue;
    leaves_at_and_below(structure_, node, affected);

    std::vector<uint32_t> parents;
    for (uint32_t e : structure_.incoming(node)) parents.push_back(structure_.edge(e)->parent);
    if (parents.empty()) {
      // A root: a new root above it takes over its target tokens.
      const uint32_t root = structure_.add_node(AlgebraicCircuit::create(width));
      const uint32_t edge = structure_.add_edge(root, node, Vector(value_size_, zero));
      dirty_.insert(root);
      AlgebraicCircuit& record = live_node(structure_, root);
      algebraic_add_row(record, {algebraic_m_factor(record, edge)});
      for (auto& [token, target] : target_nodes_) {
        if (target == node) target = root;
      }
      parents.push_back(root);
      touched.push_back(root);
    }

    auto [in_scope, out_scope] = algebraic_split_by_leaf(live_node(structure_, node), leaf);
    std::optional<uint32_t> out_node;
    if (out_scope) out_node = add_scope_node(leaf, std::move(*out_scope));
    if (!in_scope) fatal("in_scope must exist");
    // Rows holding the leaf alone become rows of the parent; they leave no
    // product behind in the in-scope node.
    const uint32_t leaf_factor = in_scope->leaf_factors.at(leaf);
    size_t alone = 0;
    for (const auto& row : in_scope->rows) {
      if (row.size() == 1 && row[0] == leaf_factor) ++alone;
    }
    const uint32_t in_node = add_scope_node(leaf, std::move(*in_scope));
    const bool in_kept = !live_node(structure_, in_node).rows.empty();
    if (!in_kept) structure_.remove_node(in_node);
    if (out_node) touched.push_back(*out_node);
    if (in_kept) touched.push_back(in_node);
    touched.insert(touched.end(), parents.begin(), parents.end());

    // In each parent, rest·node becomes alone × rest·L + rest·L·in + rest·out.
    for (const uint32_t parent : parents) {
      const uint32_t z = unlink_child(parent, node);
      AlgebraicCircuit& record = live_node(structure_, parent);
      std::vector<uint32_t> with_leaf = row_at(record, z);
      with_leaf.push_back(algebraic_leaf_factor(record, leaf));
      for (size_t i = 0; i < alone; ++i) algebraic_add_row(record, with_leaf);
      if (in_kept) {
        const uint32_t row = algebraic_add_row(record, with_leaf);
        link_child(semiring, parent, in_node, row);
        dirty_.insert(in_node);
      }
      if (out_node) {
        link_child(semiring, parent, *out_node, z);
        dirty_.insert(*out_node);
      } else {
        AlgebraicCircuit& after = live_node(structure_, parent);
        after.rows.erase(after.rows.begin() + z);
      }
    }
    structure_.remove_node(node);
  }
  refresh_parents(std::move(affected), touched);
  return {};
}

Status ReactiveCircuit::drop_leaf(Semiring semiring, size_t index) {
  if (index >= leafs_.size()) return leaf_out_of_range(index);
  const auto leaf = static_cast<uint32_t>(index);
  layers_.reset();
  const double zero = semiring_zero(semiring);
  const auto width = static_cast<uint32_t>(value_size_);
  const std::set<uint32_t> snapshot = leafs_[leaf].parents;
  // A drop adds edges only into new nodes, so no node's ancestors change and
  // only this leaf's parents need refreshing.
  std::vector<uint32_t> touched;
  for (const uint32_t node : snapshot) {
    const AlgebraicCircuit& held = live_node(structure_, node);
    auto found = held.leaf_factors.find(leaf);
    if (found == held.leaf_factors.end()) continue;
    const uint32_t leaf_factor = found->second;

    for (const uint32_t r : algebraic_rows_with(held, leaf_factor)) {
      const AlgebraicCircuit& record = live_node(structure_, node);
      std::optional<uint32_t> child_edge;
      for (uint32_t f : row_at(record, r)) {
        if (f >= record.factors.size()) {
          fatal(fmt::format("factor index {} is out of range for {} factors", f,
                            record.factors.size()));
        }
        if (record.factors[f].kind == FactorKind::M) {
          child_edge = record.factors[f].id;
          break;
        }
      }
      if (child_edge) {
        // The row's child takes the leaf into every one of its rows.
        auto edge = structure_.edge(*child_edge);
        if (!edge) fatal(fmt::format("edge {} is not a live edge of the circuit", *child_edge));
        AlgebraicCircuit& child = live_node(structure_, edge->child);
        touched.push_back(edge->child);
        const uint32_t f = algebraic_leaf_factor(child, leaf);
        for (uint32_t cr = 0; cr < child.rows.size(); ++cr) algebraic_row_insert(child, cr, f);
      } else {
        // A row without a child gets a new child holding only the leaf.
        AlgebraicCircuit alone = AlgebraicCircuit::create(width);
        algebraic_add_row(alone, {algebraic_leaf_factor(alone, leaf)});
        const uint32_t child = structure_.add_node(std::move(alone));
        touched.push_back(child);
        const uint32_t edge = structure_.add_edge(node, child, Vector(value_size_, zero));
        AlgebraicCircuit& parent = live_node(structure_, node);
        algebraic_row_insert(parent, r, algebraic_m_factor(parent, edge));
      }
    }
    // Only a row that loses its last factor here goes. A row that was empty
    // before (an empty product, the semiring's one) stays: removing it would
    // change the node's value. Every row that held the leaf holds an M factor
    // by now, so nothing goes in circuits that keep their invariants.
    AlgebraicCircuit& record = live_node(structure_, node);
    const std::vector<uint32_t> held_leaf = algebraic_rows_with(record, leaf_factor);
    algebraic_remove_factor(record, leaf_factor);
    for (auto r = held_leaf.rbegin(); r != held_leaf.rend(); ++r) {
      if (record.rows[*r].empty()) record.rows.erase(record.rows.begin() + *r);
    }
    // The node's value is unchanged; its children's are not.
    for (uint32_t e : structure_.outgoing(node)) dirty_.insert(structure_.edge(e)->child);
  }
  refresh_parents({leaf}, touched);
  return {};
}

void ReactiveCircuit::refresh_parents(std::vector<uint32_t> leaves,
                                      const std::vector<uint32_t>& touched) {
  std::sort(leaves.begin(), leaves.end());
  leaves.erase(std::unique(leaves.begin(), leaves.end()), leaves.end());
  // A node already gathered for a leaf has its ancestors gathered too, so
  // the walk from a later holder stops there.
  std::vector<uint32_t> gathered_for(structure_.node_bound(), 0);
  uint32_t stamp = 0;
  std::vector<uint32_t> gathered;
  for (const uint32_t leaf : leaves) {
    if (leaf >= leafs_.size()) fatal(fmt::format("leaf {} does not exist", leaf));
    ++stamp;
    gathered.clear();
    const std::set<uint32_t>& old = leafs_[leaf].parents;
    auto walk_from = [&](uint32_t holder) {
      const AlgebraicCircuit* record = structure_.node(holder);
      if (record == nullptr || gathered_for[holder] == stamp || !record->leaf_factors.contains(leaf)) {
        return;
      }
      const size_t first = gathered.size();
      gathered_for[holder] = stamp;
      gathered.push_back(holder);
      for (size_t head = first; head < gathered.size(); ++head) {
        for (uint32_t e : structure_.incoming(gathered[head])) {
          const uint32_t parent = structure_.edge(e)->parent;
          if (gathered_for[parent] != stamp) {
            gathered_for[parent] = stamp;
            gathered.push_back(parent);
          }
        }
      }
    };
    for (uint32_t node : old) walk_from(node);
    for (uint32_t node : touched) walk_from(node);
    std::sort(gathered.begin(), gathered.end());
    leafs_[leaf].parents = std::set<uint32_t>(gathered.begin(), gathered.end());
  }
}

}  // namespace tavix
