// Write access to a circuit's internals for tests that build shapes no
// public step builds, or set states no input reaches.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "circuit/reactive.h"

namespace tavix {

struct ReactiveCircuitProbe {
  static ReactiveCircuit::Graph& structure(ReactiveCircuit& c) { return c.structure_; }
  static std::vector<Leaf>& leafs(ReactiveCircuit& c) { return c.leafs_; }
  static IndexSet& dirty(ReactiveCircuit& c) { return c.dirty_; }
  // The nodes the next update recomputes, as a set of their own.
  static std::unordered_set<uint32_t> dirty_nodes(const ReactiveCircuit& c) {
    return {c.dirty_.members().begin(), c.dirty_.members().end()};
  }
  static TextMap<uint32_t>& target_nodes(ReactiveCircuit& c) { return c.target_nodes_; }
  // After a hand-made change of the graph or the targets.
  static void drop_layers(ReactiveCircuit& c) { c.layers_.reset(); }
};

}  // namespace tavix
