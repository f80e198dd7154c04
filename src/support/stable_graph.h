// A directed graph whose node and edge indices never move. Removing a node or
// edge frees its slot; the next addition takes the most recently freed slot of
// its kind. Every node keeps its outgoing and its incoming edges in lists with
// the most recently added edge first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "support/fatal_error.h"

namespace tavix {

// A node that lies on a cycle, reported by toposort().
struct Cycle {
  uint32_t node;
};

template <typename N, typename E>
class StableGraph {
 public:
  // A live edge: where it starts, where it ends and its weight.
  template <typename W>
  struct EdgeView {
    uint32_t parent;
    uint32_t child;
    W* value;
  };

  StableGraph() = default;

  // Adds a node and returns its index (a freed index when one exists).
  uint32_t add_node(N weight) {
    uint32_t index;
    if (!free_nodes_.empty()) {
      index = free_nodes_.back();
      free_nodes_.pop_back();
      nodes_[index].weight.emplace(std::move(weight));
    } else {
      index = static_cast<uint32_t>(nodes_.size());
      nodes_.emplace_back();
      nodes_.back().weight.emplace(std::move(weight));
    }
    ++node_count_;
    return index;
  }

  // Adds an edge from parent to child; both must be live (fatal otherwise).
  uint32_t add_edge(uint32_t parent, uint32_t child, E weight) {
    if (!contains_node(parent) || !contains_node(child)) {
      fatal("StableGraph: an edge needs two live nodes");
    }
    uint32_t index;
    if (!free_edges_.empty()) {
      index = free_edges_.back();
      free_edges_.pop_back();
    } else {
      index = static_cast<uint32_t>(edges_.size());
      edges_.emplace_back();
    }
    EdgeSlot& slot = edges_[index];
    slot.parent = parent;
    slot.child = child;
    slot.weight.emplace(std::move(weight));
    auto& out = nodes_[parent].outgoing;
    out.insert(out.begin(), index);
    auto& in = nodes_[child].incoming;
    in.insert(in.begin(), index);
    ++edge_count_;
    return index;
  }

  // Removes a node together with its edges (outgoing first, then incoming,
  // each list from its front). Returns the weight, or nothing when vacant.
  std::optional<N> remove_node(uint32_t index) {
    if (!contains_node(index)) return std::nullopt;
    while (!nodes_[index].outgoing.empty()) remove_edge(nodes_[index].outgoing.front());
    while (!nodes_[index].incoming.empty()) remove_edge(nodes_[index].incoming.front());
    std::optional<N> weight = std::move(nodes_[index].weight);
    nodes_[index].weight.reset();
    free_nodes_.push_back(index);
    --node_count_;
    return weight;
  }

  // Removes an edge. Returns the weight, or nothing when vacant.
  std::optional<E> remove_edge(uint32_t index) {
    if (!contains_edge(index)) return std::nullopt;
    EdgeSlot& slot = edges_[index];
    erase_from(nodes_[slot.parent].outgoing, index);
    erase_from(nodes_[slot.child].incoming, index);
    std::optional<E> weight = std::move(slot.weight);
    slot.weight.reset();
    free_edges_.push_back(index);
    --edge_count_;
    return weight;
  }

  bool contains_node(uint32_t index) const {
    return index < nodes_.size() && nodes_[index].weight.has_value();
  }
  bool contains_edge(uint32_t index) const {
    return index < edges_.size() && edges_[index].weight.has_value();
  }

  // The node's weight, or null when the index names no live node.
  N* node(uint32_t index) { return contains_node(index) ? &*nodes_[index].weight : nullptr; }
  const N* node(uint32_t index) const {
    return contains_node(index) ? &*nodes_[index].weight : nullptr;
  }

  // The edge, or nothing when the index names no live edge.
  std::optional<EdgeView<E>> edge(uint32_t index) {
    if (!contains_edge(index)) return std::nullopt;
    EdgeSlot& slot = edges_[index];
    return EdgeView<E>{slot.parent, slot.child, &*slot.weight};
  }
  std::optional<EdgeView<const E>> edge(uint32_t index) const {
    if (!contains_edge(index)) return std::nullopt;
    const EdgeSlot& slot = edges_[index];
    return EdgeView<const E>{slot.parent, slot.child, &*slot.weight};
  }

  // Edge indices leaving / entering a live node, most recently added first.
  // Empty for a vacant index. Valid until the graph changes.
  std::span<const uint32_t> outgoing(uint32_t index) const {
    if (!contains_node(index)) return {};
    return nodes_[index].outgoing;
  }
  std::span<const uint32_t> incoming(uint32_t index) const {
    if (!contains_node(index)) return {};
    return nodes_[index].incoming;
  }

  // Live node and edge indices in ascending order.
  std::vector<uint32_t> node_indices() const {
    std::vector<uint32_t> out;
    out.reserve(node_count_);
    for (uint32_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].weight) out.push_back(i);
    }
    return out;
  }
  std::vector<uint32_t> edge_indices() const {
    std::vector<uint32_t> out;
    out.reserve(edge_count_);
    for (uint32_t i = 0; i < edges_.size(); ++i) {
      if (edges_[i].weight) out.push_back(i);
    }
    return out;
  }

  // One more than the highest node index ever used (live or vacant).
  size_t node_bound() const { return nodes_.size(); }
  // The number of live nodes.
  size_t node_count() const { return node_count_; }

  // The live nodes with every parent before its children, or a node that lies
  // on a cycle.
  std::variant<std::vector<uint32_t>, Cycle> toposort() const {
    std::vector<uint32_t> pending(nodes_.size(), 0);  // unplaced parents per node
    std::vector<uint32_t> ready;
    for (uint32_t i = 0; i < nodes_.size(); ++i) {
      if (!nodes_[i].weight) continue;
      pending[i] = static_cast<uint32_t>(nodes_[i].incoming.size());
    }
    // Stack of ready nodes; pushing in descending order pops the lowest first.
    for (uint32_t i = static_cast<uint32_t>(nodes_.size()); i-- > 0;) {
      if (nodes_[i].weight && pending[i] == 0) ready.push_back(i);
    }
    std::vector<uint32_t> order;
    order.reserve(node_count_);
    while (!ready.empty()) {
      uint32_t n = ready.back();
      ready.pop_back();
      order.push_back(n);
      for (uint32_t e : nodes_[n].outgoing) {
        uint32_t c = edges_[e].child;
        if (--pending[c] == 0) ready.push_back(c);
      }
    }
    if (order.size() == node_count_) return order;
    // Every unplaced node has an unplaced parent; walking up through those
    // parents must come back to a node already seen, which is on a cycle.
    uint32_t start = 0;
    while (!nodes_[start].weight || pending[start] == 0) ++start;
    std::vector<bool> seen(nodes_.size(), false);
    uint32_t n = start;
    while (!seen[n]) {
      seen[n] = true;
      for (uint32_t e : nodes_[n].incoming) {
        uint32_t p = edges_[e].parent;
        if (pending[p] != 0) {
          n = p;
          break;
        }
      }
    }
    return Cycle{n};
  }

 private:
  struct NodeSlot {
    std::optional<N> weight;
    std::vector<uint32_t> outgoing;
    std::vector<uint32_t> incoming;
  };
  struct EdgeSlot {
    uint32_t parent = 0;
    uint32_t child = 0;
    std::optional<E> weight;
  };

  static void erase_from(std::vector<uint32_t>& list, uint32_t value) {
    auto it = std::find(list.begin(), list.end(), value);
    if (it != list.end()) list.erase(it);
  }

  std::vector<NodeSlot> nodes_;
  std::vector<EdgeSlot> edges_;
  std::vector<uint32_t> free_nodes_;  // most recently freed at the back
  std::vector<uint32_t> free_edges_;
  size_t node_count_ = 0;
  size_t edge_count_ = 0;
};

}  // namespace tavix
