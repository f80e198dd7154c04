// The reactive circuit: a DAG of sum-of-products nodes over leaves. Leaf
// changes mark the nodes above them dirty; an update recomputes exactly the
// dirty nodes, layer by layer from the bottom, each layer on the fork-join
// pool, and returns the new values of the targets it recomputed. Every
// operation runs with the circuit's lock held by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "circuit/algebraic.h"
#include "circuit/fit.h"
#include "circuit/leaf.h"
#include "circuit/semiring.h"
#include "support/index_set.h"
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

// Products of leaf indices as they arrive from outside, in the platform size
// type; checked against the circuit before they are narrowed.
using WideSumProduct = std::vector<std::vector<size_t>>;
// Layer 0 first; nodes ascending within a layer.
using Layers = std::vector<std::vector<uint32_t>>;

// The circuit keeps its own invariants: whatever changes the graph or the
// targets drops the cached layering, and every leaf's `parents` names the
// nodes that read it and all their ancestors. Move-only: a circuit is shared
// through SharedCircuit, never copied.
class ReactiveCircuit {
 public:
  // Node slots hold sum-of-products records; an edge runs from a parent to a
  // child and holds the child's value as last delivered to that parent.
  using Graph = StableGraph<AlgebraicCircuit, Vector>;

  // The widest value_size a node can carry.
  static constexpr size_t kMaxValueSize = std::numeric_limits<uint32_t>::max();
  // Leaf indices stay below this, the index type's own maximum.
  static constexpr size_t kMaxLeaves = std::numeric_limits<uint32_t>::max();

  // Refused (Value) for a value_size wider than kMaxValueSize, naming the
  // limit. Callers check a value_size from outside with this before they
  // build anything.
  static Status check_value_size(size_t value_size);

  // An empty circuit. Fatal "value_size needs to be positive integer greater
  // than 0!" for 0, before anything is built; a value_size that
  // check_value_size refuses is a broken invariant (fatal) here.
  static ReactiveCircuit create(size_t value_size);

  // A LogProb circuit of `value_size` over leaves 0 up to the largest index
  // named (each named by its index, probability 0.0, rate 0.0), holding the
  // sum of products under `target_token`. Fatal "sum_product cannot be
  // empty!" and "target_token cannot be empty!"; refused (Value) by
  // check_value_size and (Index) for a leaf index of kMaxLeaves or more,
  // before any leaf is built.
  static Result<ReactiveCircuit> from_sum_product(size_t value_size,
                                                  const WideSumProduct& sum_product,
                                                  std::string_view target_token);

  ReactiveCircuit(ReactiveCircuit&&) noexcept = default;
  ReactiveCircuit& operator=(ReactiveCircuit&&) noexcept = default;
  ReactiveCircuit(const ReactiveCircuit&) = delete;
  ReactiveCircuit& operator=(const ReactiveCircuit&) = delete;

  const Graph& structure() const { return structure_; }
  const std::vector<Leaf>& leafs() const { return leafs_; }  // leaf index = position
  const TextMap<uint32_t>& target_nodes() const { return target_nodes_; }  // token -> node
  size_t value_size() const { return value_size_; }

  // Appends a leaf; its index must equal leafs().size() (fatal otherwise).
  // A new leaf is read by no node yet, so its parents start empty. Returns
  // the index.
  uint32_t push_leaf(Leaf leaf);

  // Appends a leaf built from probabilities p by the semiring's rule, named
  // `name`, its rate and tracker starting from `initial_rate`. Refused
  // (Index) when the circuit already holds kMaxLeaves leaves, (Value)
  // for an empty p under ProbGradient; nothing changes then.
  Result<uint32_t> add_leaf(Semiring semiring, const Vector& p, double initial_rate,
                            std::string name);

  // Appends each product as a row of the token's node (made on first use),
  // records the node in the leaves' parents and marks it dirty; drops the
  // cached layers. Refused (Index) when a leaf index is out of range; every
  // index is checked before anything changes. The rows take over the
  // products' memory; `sum_product` is left unspecified unless refused.
  Status add_sum_product(SumProduct&& sum_product, std::string_view target_token);
  // The same for indices from outside, checked in their own width.
  Status add_wide_sum_product(const WideSumProduct& sum_product, std::string_view target_token);

  // Sets one leaf from probabilities. A value within 0.001 of the stored one
  // in every entry changes nothing; otherwise it is stored, the rate is set
  // from the tracker at `timestamp` and the leaf's parents are marked dirty.
  // Refused (Index) for a leaf index out of range, (Value) for an empty input
  // under ProbGradient and for a stored width the circuit cannot combine
  // (anything but 1 or value_size, wider ones too under ProbGradient), naming
  // the leaf, the width and value_size; nothing changes then.
  Status update_leaf(Semiring semiring, size_t leaf_index, const Vector& new_value,
                     double timestamp);

  // Recomputes the dirty nodes and returns the targets on them; dirty is left
  // empty; the layering is computed and cached when absent. Refused (Value)
  // for a factor width the semiring cannot combine, found before any node is
  // evaluated, and (FailedStart) when the worker pool cannot start: no
  // target value is handed out then. Whatever stops an update part-way
  // (refusal or exception) puts the taken dirty set back, merged with what
  // was marked meanwhile, so that the next update redoes the work.
  // A cycle is fatal ("ReactiveCircuit should be a DAG: ...").
  Result<TargetValues> update(Semiring semiring);

  // Marks every live node dirty (fatal on a cycle); leaves layers alone.
  void invalidate_all();

  // The layering: layer 0 holds nodes without children, any other node lies
  // one deeper than its deepest child; nodes ascending within a layer. Fatal
  // on a cycle. Does not touch the cache.
  Layers compute_layers() const;

  // Sets value_size for a circuit that has no node yet (fatal otherwise):
  // nodes take the width at their creation.
  void set_value_size(size_t value_size);

  // The gradient widening: value_size becomes `value_size` and leaf i takes
  // leaf_values[i], one per leaf (fatal otherwise). Replaces every leaf
  // vector at once, so nobody sees a half-widened circuit.
  void widen_leaves(size_t value_size, std::vector<Vector> leaf_values);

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

  // --- Adapt (adapt.cc) --------------------------------------------------------
  // Clusters the leaves' rates by `thresholds` (frequency_clustering), prints
  // the levels as one line "[l0, l1, ...]" to standard output, moves every
  // leaf by the difference from the stored levels (on the first call: drops
  // each leaf by its level; leaves added since the last call are not moved)
  // and stores the new levels. Refused (Value) for a circuit without leaves
  // or with a rate that is NaN or +inf, before anything is printed or moved.
  Status adapt(Semiring semiring, const std::vector<double>& thresholds);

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

 private:
  friend struct ReactiveCircuitProbe;  // tests build shapes and read state no public step reaches

  // The values a layer's target nodes hand out, side by side in one buffer
  // (node i of the layer owns [offset[i], offset[i + 1])): read by the
  // updating thread a cache line per several nodes, not one per node.
  struct LayerOutputs {
    std::vector<size_t> offset;
    std::vector<double> entries;
    std::span<double> of(size_t i) { return {entries.data() + offset[i], offset[i + 1] - offset[i]}; }
  };

  ReactiveCircuit() = default;

  const AlgebraicCircuit& gather_factors(uint32_t node,
                                         std::vector<std::span<const double>>& views) const;
  template <Semiring S>
  Vector evaluate_node_with(uint32_t node, std::vector<std::span<const double>>& views) const;
  template <Semiring S>
  Result<TargetValues> update_as(const std::vector<uint32_t>& taken_sorted);
  template <Semiring S>
  std::optional<Refusal> node_width_misfit(uint32_t node, const std::vector<char>& is_taken) const;
  template <Semiring S>
  std::optional<Refusal> check_and_evaluate_first(const std::vector<uint32_t>& taken_sorted,
                                const std::vector<char>& is_taken,
                                const std::vector<uint32_t>& work, std::vector<Vector>& values,
                                LayerOutputs& outputs,
                                const std::function<void()>& alongside) const;
  template <Semiring S>
  void finish_node(uint32_t node, Vector value, Vector& kept, std::span<double> output) const;
  template <Semiring S>
  void evaluate_layer(const std::vector<uint32_t>& work, std::vector<Vector>& values,
                      LayerOutputs& outputs, const std::function<void()>& alongside) const;
  bool small_work(const std::vector<uint32_t>& work) const;
  // The target tokens of a node, none when it is no target (valid while
  // the layering is cached).
  std::span<const std::string> tokens_of(uint32_t node) const;
  void cache_layers();

  // Recomputes the parents of the given leaves only, after a move: the nodes
  // holding an L factor of the leaf and all their ancestors. The caller
  // guarantees that every other leaf's set is still exact and that each
  // listed leaf's holders are among its old parents and the `touched` nodes
  // (made, or given a leaf factor, by the move).
  void refresh_parents(std::vector<uint32_t> leaves, const std::vector<uint32_t>& touched);

  // The refusal of a leaf index that names no leaf of this circuit.
  Refusal leaf_out_of_range(size_t leaf) const;

  // --- Steps of lift_leaf (restructure.cc) -----------------------------------
  // Each leaves the parents sets, and the dirty marks, for the lift to set
  // when it ends: taken alone, a step would leave the circuit's invariants
  // broken.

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

  Graph structure_;
  IndexSet dirty_;
  TextMap<uint32_t> target_nodes_;
  std::vector<Leaf> leafs_;
  std::vector<size_t> leaf_levels_;
  std::optional<Layers> layers_;
  size_t value_size_ = 1;
  // Target tokens per node index, built with `layers_` and valid while it is
  // present. Whatever changes `target_nodes_` also drops `layers_`, so an
  // update never has to scan every target to find those it recomputed.
  std::vector<std::vector<std::string>> layer_tokens_;
};

// A circuit behind its lock, shared by the runtime, listener threads and
// Python objects, with a second lock that only exports take. An export
// holds `exports()` for its whole run, the Graphviz programs included, and
// the circuit's own lock only while it takes the circuit's text: exports of
// one circuit take turns, so two of them never write one file at once,
// while updates and listeners never wait for a render. Taken before the
// circuit's lock, never after.
class SharedCircuitCell : public PoisonLock<ReactiveCircuit> {
 public:
  explicit SharedCircuitCell(ReactiveCircuit circuit) : PoisonLock<ReactiveCircuit>(std::move(circuit)) {}

  PoisonLock<std::monostate>& exports() { return exports_; }

 private:
  PoisonLock<std::monostate> exports_;
};

using SharedCircuit = std::shared_ptr<SharedCircuitCell>;
SharedCircuit make_shared_circuit(ReactiveCircuit circuit);

}  // namespace tavix
