// The reactive circuit: a DAG of sum-of-products nodes over leaves. Leaf
// changes mark the nodes above them dirty; an update recomputes exactly the
// dirty nodes, layer by layer from the bottom, each layer on the fork-join
// pool, and returns the new values of the targets it recomputed. Every
// operation runs with the circuit's lock held by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "circuit/algebraic.h"
#include "circuit/fit.h"
#include "circuit/leaf.h"
#include "circuit/semiring.h"
#include "support/poison_lock.h"
#include "support/result.h"
#include "support/stable_graph.h"
#include "support/text_map.h"
#include "support/vector.h"

namespace tavix {

// Products of leaf indices; the sum of them is one target's value.
using SumProduct = std::vector<std::vector<uint32_t>>;
// Target token -> value as handed out (probabilities, not stored form).
using TargetValues = TextMap<Vector>;

struct ReactiveCircuit {
  // Node slots hold sum-of-products records; an edge runs from a parent to a
  // child and holds the child's value as last delivered to that parent.
  StableGraph<AlgebraicCircuit, Vector> structure;
  std::unordered_set<uint32_t> dirty;  // nodes the next update recomputes
  TextMap<uint32_t> target_nodes;      // target token -> node
  std::vector<Leaf> leafs;             // leaf index = position
  std::vector<size_t> leaf_levels;     // stored adapt levels; not read here
  std::optional<std::vector<std::vector<uint32_t>>> layers;  // cached; absent after structural changes
  size_t value_size = 1;
  // Target tokens per node index, built with `layers` and valid while it is
  // present. Whatever changes `target_nodes` also drops `layers`, so an
  // update never has to scan every target to find those it recomputed.
  std::vector<std::vector<std::string>> layer_tokens;

  // An empty circuit. Fatal "value_size needs to be positive integer greater
  // than 0!" for 0, before anything is built.
  static ReactiveCircuit create(size_t value_size);

  // Appends a leaf; its index must equal leafs.size() (fatal otherwise).
  // Returns the index.
  uint32_t push_leaf(Leaf leaf);

  // Appends each product as a row of the token's node (made on first use),
  // records the node in the leaves' parents and marks it dirty; drops the
  // cached layers. Refused (Index) when a leaf index is out of range; every
  // index is checked before anything changes.
  Status add_sum_product(const SumProduct& sum_product, std::string_view target_token);

  // Sets one leaf from probabilities. A value within 0.001 of the stored one
  // in every entry changes nothing; otherwise it is stored, the rate is set
  // from the tracker at `timestamp` and the leaf's parents are marked dirty.
  // Refused (Index) for a leaf index out of range, (Value) for an empty input
  // under ProbGradient; nothing changes then.
  Status update_leaf(Semiring semiring, uint32_t leaf_index, const Vector& new_value,
                     double timestamp);

  // Recomputes the dirty nodes and returns the targets on them; dirty is left
  // empty; the layering is computed and cached when absent. Refused (Value)
  // for a factor width the semiring cannot combine, found before any node is
  // evaluated: dirty is put back and no value changes.
  // A cycle is fatal ("ReactiveCircuit should be a DAG: ...").
  Result<TargetValues> update(Semiring semiring);

  // Marks every live node dirty (fatal on a cycle); leaves layers alone.
  void invalidate_all();

  // Recomputes every leaf's parents from the graph: the nodes holding an L
  // factor of the leaf and all their ancestors.
  void rebuild_parents();

  // The layering: layer 0 holds nodes without children, any other node lies
  // one deeper than its deepest child; nodes ascending within a layer. Fatal
  // on a cycle. Does not touch the cache.
  std::vector<std::vector<uint32_t>> compute_layers() const;

  // The value of one live node in stored form (fatal for a vacant node or an
  // unresolvable factor). Reads only; safe from several threads at once.
  template <Semiring S>
  Vector evaluate_node(uint32_t node) const;

  // --- Gradient steps (circuit/fit.cc) ------------------------------------
  // Both serve ProbGradient circuits; the caller has checked the semiring.
  // They only mark dirty: the next update recomputes.

  // Sets each listed leaf, in list order, to value_size copies of its
  // probability through update_leaf under ProbGradient at `timestamp` (so
  // with the change test, rate update and dirty marking). Every index must
  // name a leaf (fatal otherwise).
  void set_probabilities(const std::vector<LeafStep>& steps, double timestamp);

  // One gradient-descent step over the leaf probabilities: fit_leaf_step for
  // every leaf from index 0 up, all computed from the values before the
  // call, then set_probabilities of the steps in that order. `atoms` absent
  // admits every leaf, an empty list none. Complement leaves move only when
  // their own names carry gradients.
  void fit(const LeafGradients& gradients, double lr, double loss,
           const std::optional<std::vector<std::string>>& atoms, double timestamp);
};

// A circuit behind its lock, shared by the runtime, listener threads and
// Python objects.
using SharedCircuit = std::shared_ptr<PoisonLock<ReactiveCircuit>>;
SharedCircuit make_shared_circuit(ReactiveCircuit circuit);

}  // namespace tavix
