// Write access to a circuit's internals for tests that build shapes no
// public step builds, or set states no input reaches.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <unordered_set>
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
  // After a hand-made change of the graph or the targets.
  static void drop_layers(ReactiveCircuit& c) { c.layers_.reset(); }
};

}  // namespace tavix
