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

  // The layering: layer 0 holds nodes without children, any other node lies
  // one deeper than its deepest child; nodes ascending within a layer. Fatal
  // on a cycle. Does not touch the cache.
  std::vector<std::vector<uint32_t>> compute_layers() const;

  // The value of one live node in stored form (fatal for a vacant node or an
  // unresolvable factor). Reads only; safe from several threads at once.
  template <Semiring S>
  Vector evaluate_node(uint32_t node) const;

  // --- Restructuring (restructure.cc) ----------------------------------------
  // Both moves keep what every root computes (a row that would hold a factor
  // twice keeps it once), drop the cached layering and leave every leaf's
  // parents exact. Edges they create start filled with the semiring's zero
  // and their child is marked dirty, so the next update fills them before a
  // parent reads them. Refused (Index) for a leaf index out of range, checked
  // in the platform size type before anything changes. A broken invariant
  // met on the way is fatal.

  // Moves leaf `index` one level toward the roots: every node holding it is
  // split into the rows with the leaf (a new node without it, multiplied by
  // the leaf in the parent) and the rows without (a new node in the parent's
  // old row); the old node goes. A root first gets a new root above it, which
  // takes over its target tokens.
  Status lift_leaf(Semiring semiring, size_t index);

  // Moves leaf `index` one level away from the roots: in every node holding
  // it, each row with the leaf hands it to the child that row references
  // (into every row of that child), or to a new child holding only the leaf.
  Status drop_leaf(Semiring semiring, size_t index);

  // Recomputes every leaf's parents from the graph: the nodes holding an L
  // factor of the leaf and all their ancestors.
  void rebuild_parents();

  // Recomputes the parents of the given leaves only, as rebuild_parents
  // would. The caller guarantees that every other leaf's set is still exact
  // and that each listed leaf's holders are among its old parents and the
  // `touched` nodes (nodes made, or given a leaf factor, since the sets were
  // exact).
  void refresh_parents(std::vector<uint32_t> leaves, const std::vector<uint32_t>& touched);

  // Adds `scope` as a new node without the leaf's factor (rows left empty by
  // removing it go; a scope without the leaf keeps every row) and gives it an
  // edge to the child of each of its M factors, sharing the old edge's
  // Vector. Returns the new node.
  uint32_t add_scope_node(uint32_t leaf, AlgebraicCircuit scope);

  // Adds an edge parent -> child filled with the semiring's zero and puts its
  // M factor into the parent's row. Marks nothing dirty.
  void link_child(Semiring semiring, uint32_t parent, uint32_t child, uint32_t row);

  // Removes the parent's first edge to `child` and its M factor; returns the
  // row that held the factor (now holding the rest of its product).
  uint32_t unlink_child(uint32_t parent, uint32_t child);

  // --- Adapt (adapt.cc) --------------------------------------------------------
  // Clusters the leaves' rates by `thresholds` (frequency_clustering), prints
  // the levels as one line "[l0, l1, ...]" to standard output, moves every
  // leaf by the difference from the stored levels (on the first call: drops
  // each leaf by its level; leaves added since the last call are not moved)
  // and stores the new levels. Refused (Value) for a circuit without leaves
  // or with a rate that is NaN or +inf, before anything is printed or moved.
  Status adapt(Semiring semiring, const std::vector<double>& thresholds);
};

// A circuit behind its lock, shared by the runtime, listener threads and
// Python objects.
using SharedCircuit = std::shared_ptr<PoisonLock<ReactiveCircuit>>;
SharedCircuit make_shared_circuit(ReactiveCircuit circuit);

}  // namespace tavix
