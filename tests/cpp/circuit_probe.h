// Access to a circuit's internals for tests: to build shapes no public step
// builds, set states no input reaches, read what the circuit keeps to itself
// (the dirty set, the cached layering, the stored adapt levels), and compute
// the parents sets from the graph, apart from the circuit's own refresh.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "circuit/reactive.h"

namespace tavix {

struct ReactiveCircuitProbe {
  static ReactiveCircuit::Graph& structure(ReactiveCircuit& c) { return c.structure_; }
  static std::vector<Leaf>& leafs(ReactiveCircuit& c) { return c.leafs_; }
  // The nodes the next update recomputes, as a set of their own.
  static std::unordered_set<uint32_t> dirty_nodes(const ReactiveCircuit& c) {
    IndexSet copy = c.dirty_;
    const std::vector<uint32_t> nodes = copy.take_ascending();
    return {nodes.begin(), nodes.end()};
  }
  // Makes exactly these nodes dirty.
  static void set_dirty(ReactiveCircuit& c, std::initializer_list<uint32_t> nodes) {
    c.dirty_.clear();
    c.dirty_.insert(nodes.begin(), nodes.end());
  }
  static TextMap<uint32_t>& target_nodes(ReactiveCircuit& c) { return c.target_nodes_; }
  // The cached layering; absent until an update computes it and after
  // structural changes.
  static const std::optional<Layers>& layers(const ReactiveCircuit& c) { return c.layers_; }
  // After a hand-made change of the graph or the targets.
  static void drop_layers(ReactiveCircuit& c) { c.layers_.reset(); }
  // Every leaf's parents as the graph gives them: the nodes holding the leaf
  // and all their ancestors, found by a walk of its own, apart from the
  // circuit's refresh after a move.
  static std::vector<std::set<uint32_t>> parents_from_graph(const ReactiveCircuit& c) {
    std::vector<std::set<uint32_t>> out(c.leafs_.size());
    for (uint32_t n : c.structure_.node_indices()) {
      std::set<uint32_t> above{n};
      std::vector<uint32_t> todo{n};
      while (!todo.empty()) {
        const uint32_t m = todo.back();
        todo.pop_back();
        for (uint32_t e : c.structure_.incoming(m)) {
          const uint32_t parent = c.structure_.edge(e)->parent;
          if (above.insert(parent).second) todo.push_back(parent);
        }
      }
      for (const auto& [leaf, factor] : c.structure_.node(n)->leaf_factors) {
        out.at(leaf).insert(above.begin(), above.end());
      }
    }
    return out;
  }
  // Makes every leaf's parents exact after a hand-made change of the graph.
  static void rebuild_parents(ReactiveCircuit& c) {
    std::vector<std::set<uint32_t>> parents = parents_from_graph(c);
    for (size_t i = 0; i < parents.size(); ++i) c.leafs_[i].parents = std::move(parents[i]);
  }
  // The levels the last adapt stored, empty before the first.
  static const std::vector<size_t>& leaf_levels(const ReactiveCircuit& c) { return c.leaf_levels_; }
};

}  // namespace tavix
