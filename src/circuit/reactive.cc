#include "circuit/reactive.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "support/fork_join.h"

namespace tavix {
namespace {

std::vector<uint32_t> topological_order(const ReactiveCircuit::Graph& structure) {
  auto sorted = structure.toposort();
  if (const Cycle* cycle = std::get_if<Cycle>(&sorted)) {
    fatal(fmt::format("ReactiveCircuit should be a DAG: node {} lies on a cycle", cycle->node));
  }
  return std::move(std::get<std::vector<uint32_t>>(sorted));
}

// The nodes of one layer that are in the taken set, in layer order. Scans
// the layer or searches it for each taken node, whichever is cheaper, so that
// an update after one leaf change does not walk every node of a wide layer.
void layer_work(const std::vector<uint32_t>& layer, const std::vector<char>& taken,
                const std::vector<uint32_t>& taken_sorted, std::vector<uint32_t>& out) {
  out.clear();
  if (layer.size() <= taken_sorted.size() * 8) {
    for (uint32_t n : layer) {
      if (n < taken.size() && taken[n]) out.push_back(n);
    }
  } else {
    for (uint32_t n : taken_sorted) {
      if (std::binary_search(layer.begin(), layer.end(), n)) out.push_back(n);
    }
  }
}

SumProduct narrow(const WideSumProduct& sum_product) {
  SumProduct out;
  out.reserve(sum_product.size());
  for (const auto& product : sum_product) out.emplace_back(product.begin(), product.end());
  return out;
}

}  // namespace

Refusal ReactiveCircuit::leaf_out_of_range(size_t leaf) const {
  return Refusal::index(fmt::format("leaf index {} is out of range for a circuit of {} leaves",
                                    leaf, leafs_.size()));
}

Status ReactiveCircuit::check_value_size(size_t value_size) {
  if (value_size <= kMaxValueSize) return {};
  return Refusal::value(fmt::format("value_size {} is too large: a circuit node holds at most {} entries",
                                    value_size, kMaxValueSize));
}

ReactiveCircuit ReactiveCircuit::create(size_t value_size) {
  if (value_size == 0) fatal("value_size needs to be positive integer greater than 0!");
  if (Status fits = check_value_size(value_size); !fits) fatal(fits.refusal().message);
  ReactiveCircuit circuit;
  circuit.value_size_ = value_size;
  return circuit;
}

Result<ReactiveCircuit> ReactiveCircuit::from_sum_product(size_t value_size,
                                                          const WideSumProduct& sum_product,
                                                          std::string_view target_token) {
  if (sum_product.empty()) fatal("sum_product cannot be empty!");
  if (target_token.empty()) fatal("target_token cannot be empty!");
  if (Status fits = check_value_size(value_size); !fits) return fits.refusal();
  ReactiveCircuit circuit = create(value_size);

  // The rows name leaves by index: make every leaf up to the largest index
  // named, in order, each named by its index, as a source that has not yet
  // had a signal (probability 0.0, rate 0.0).
  std::optional<size_t> largest;
  for (const auto& product : sum_product) {
    for (size_t index : product) largest = std::max(largest.value_or(0), index);
  }
  if (largest) {
    if (*largest >= kMaxLeaves) {
      return Refusal::index(fmt::format(
          "leaf index {} is out of range: a circuit holds at most {} leaves", *largest, kMaxLeaves));
    }
    const Vector unset(value_size, 0.0);
    circuit.leafs_.reserve(*largest + 1);
    for (size_t index = 0; index <= *largest; ++index) {
      Result<Leaf> leaf = Leaf::from_probability(Semiring::LogProb, unset, 0.0,
                                                 std::to_string(index), static_cast<uint32_t>(index));
      if (!leaf) return leaf.refusal();
      circuit.push_leaf(std::move(leaf).value());
    }
  }
  if (Status added = circuit.add_wide_sum_product(sum_product, target_token); !added) {
    return added.refusal();
  }
  return circuit;
}

uint32_t ReactiveCircuit::push_leaf(Leaf leaf) {
  if (leaf.index != leafs_.size()) {
    fatal(fmt::format("a leaf with index {} cannot be appended as leaf {}", leaf.index,
                      leafs_.size()));
  }
  leaf.parents.clear();
  leafs_.push_back(std::move(leaf));
  return static_cast<uint32_t>(leafs_.size() - 1);
}

Result<uint32_t> ReactiveCircuit::add_leaf(Semiring semiring, const Vector& p, double initial_rate,
                                           std::string name) {
  const size_t next = leafs_.size();
  if (next >= kMaxLeaves) {
    return Refusal::index(fmt::format("a circuit holds at most {} leaves", next));
  }
  Result<Leaf> leaf = Leaf::from_probability(semiring, p, initial_rate, std::move(name),
                                             static_cast<uint32_t>(next));
  if (!leaf) return leaf.refusal();
  return push_leaf(std::move(leaf).value());
}

Status ReactiveCircuit::add_sum_product(SumProduct&& sum_product,
                                        std::string_view target_token) {
  // Every index is checked first, so that a refusal leaves the circuit as it was.
  for (const auto& product : sum_product) {
    for (uint32_t leaf : product) {
      if (leaf >= leafs_.size()) return leaf_out_of_range(leaf);
    }
  }
  layers_.reset();
  auto found = target_nodes_.find(target_token);
  uint32_t node;
  if (found != target_nodes_.end()) {
    node = found->second;
  } else {
    node = structure_.add_node(AlgebraicCircuit::create(static_cast<uint32_t>(value_size_)));
    target_nodes_.emplace(std::string(target_token), node);
  }
  AlgebraicCircuit* record = structure_.node(node);
  if (record == nullptr) {
    fatal(fmt::format("target {} names node {}, which does not exist", target_token, node));
  }
  for (const auto& product : sum_product) {
    for (uint32_t leaf : product) leafs_[leaf].parents.insert(node);
  }
  // A new node's rows are sized once; a node that grows keeps the vector's
  // own growth, which stays linear over many small additions.
  if (record->rows.empty()) record->rows.reserve(sum_product.size());
  for (auto& product : sum_product) {
    // Each leaf index becomes its factor index in place, in product order,
    // so the factors are added in the same order as from a copy.
    for (uint32_t& leaf : product) leaf = algebraic_leaf_factor(*record, leaf);
    algebraic_add_row(*record, std::move(product));
  }
  dirty_.insert(node);
  return {};
}

Status ReactiveCircuit::add_wide_sum_product(const WideSumProduct& sum_product,
                                             std::string_view target_token) {
  // Checked in the wide type, so that no index is cut short into a valid one.
  for (const auto& product : sum_product) {
    for (size_t leaf : product) {
      if (leaf >= leafs_.size()) return leaf_out_of_range(leaf);
    }
  }
  return add_sum_product(narrow(sum_product), target_token);
}

Status ReactiveCircuit::update_leaf(Semiring semiring, size_t leaf_index, const Vector& new_value,
                                    double timestamp) {
  if (leaf_index >= leafs_.size()) return leaf_out_of_range(leaf_index);
  Leaf& leaf = leafs_[leaf_index];
  Result<Vector> stored = stored_from_probability(semiring, new_value, leaf.index, value_size_);
  if (!stored) return stored.status();
  // A vector no node can combine would make every later update refuse, so
  // it is refused here, before it is stored.
  if (!factor_width_fits(semiring, stored->size(), value_size_)) {
    // At value_size 1 the two widths a leaf takes are one.
    const std::string widths = value_size_ == 1 ? "1" : fmt::format("1 or {}", value_size_);
    return Refusal::value(
        fmt::format("leaf {} takes a value of width {}, not {}", leaf_index, widths, new_value.size()));
  }
  if (values_close(leaf.value, *stored)) return {};
  leaf.value = std::move(stored).value();
  leaf.rate = leaf.tracker.update(timestamp);
  dirty_.insert(leaf.parents.begin(), leaf.parents.end());
  return {};
}

// The node's factor values, in factor order, into `views`: scratch that a
// caller evaluating many nodes allocates once. Fatal for a vacant node or a
// factor naming a leaf or edge that does not exist.
const AlgebraicCircuit& ReactiveCircuit::gather_factors(
    uint32_t node, std::vector<std::span<const double>>& views) const {
  const AlgebraicCircuit* record = structure_.node(node);
  if (record == nullptr) fatal(fmt::format("node {} does not exist", node));
  views.clear();
  if (record->rows.empty()) return *record;
  views.reserve(record->factors.size());
  for (const Factor& f : record->factors) {
    if (f.kind == FactorKind::L) {
      if (f.id >= leafs_.size()) {
        fatal(fmt::format("node {} uses leaf {}, which does not exist", node, f.id));
      }
      views.push_back(leafs_[f.id].value.span());
    } else {
      auto edge = structure_.edge(f.id);
      if (!edge) fatal(fmt::format("node {} uses edge {}, which does not exist", node, f.id));
      views.push_back(edge->value->span());
    }
  }
  return *record;
}

template <Semiring S>
Vector ReactiveCircuit::evaluate_node_with(uint32_t node,
                                           std::vector<std::span<const double>>& views) const {
  const AlgebraicCircuit& record = gather_factors(node, views);
  if (record.rows.empty()) return Vector(record.value_size, semiring_zero(S));
  return evaluate_rows<S>(record.value_size, record.rows, views);
}

// The first factor of the node that the semiring cannot combine, if any.
template <Semiring S>
std::optional<Refusal> ReactiveCircuit::node_width_misfit(uint32_t node,
                                                          const std::vector<char>& is_taken) const {
  const AlgebraicCircuit* record = structure_.node(node);
  if (record == nullptr || record->rows.empty()) return std::nullopt;
  for (const Factor& f : record->factors) {
    size_t width;
    if (f.kind == FactorKind::L) {
      if (f.id >= leafs_.size()) {
        fatal(fmt::format("node {} uses leaf {}, which does not exist", node, f.id));
      }
      width = leafs_[f.id].value.size();
    } else {
      auto edge = structure_.edge(f.id);
      if (!edge) fatal(fmt::format("node {} uses edge {}, which does not exist", node, f.id));
      // A child recomputed in this update delivers its own width before
      // the parent reads the edge.
      const AlgebraicCircuit* child = structure_.node(edge->child);
      const bool recomputed = edge->child < is_taken.size() && is_taken[edge->child];
      width = recomputed && child != nullptr ? child->value_size : edge->value->size();
    }
    if (!factor_width_fits(S, width, record->value_size)) {
      return factor_width_refusal(S, width, record->value_size);
    }
  }
  return std::nullopt;
}

namespace {

// Lowers `first` to `position` unless it already lies lower.
void lower_to(std::atomic<size_t>& first, size_t position) {
  size_t seen = first.load(std::memory_order_relaxed);
  while (position < seen &&
         !first.compare_exchange_weak(seen, position, std::memory_order_relaxed)) {
  }
}

// Slices of about a quarter of a thread's share, or one slice when the
// arithmetic is too little to wake the pool for.
size_t grain_for(size_t items, bool small) {
  return small ? items : std::max<size_t>(1, items / (4 * fork_join_concurrency()));
}

}  // namespace

// The width check of every taken node and the evaluation of the first layer
// that has work, in one run of the pool: nothing is stored until the caller
// has seen that no node misfits, so a refusal still leaves the circuit as it
// was. The children of a node in that layer lie in layers without work, so
// the widths it reads are the ones it combines. Returns the refusal for the
// first misfitting factor of the lowest-numbered misfitting node.
template <Semiring S>
std::optional<Refusal> ReactiveCircuit::check_and_evaluate_first(
    const std::vector<uint32_t>& taken_sorted, const std::vector<char>& is_taken,
    const std::vector<uint32_t>& work, std::vector<Vector>& values, LayerOutputs& outputs,
    const std::function<void()>& alongside) const {
  constexpr size_t kCheckOnly = std::numeric_limits<size_t>::max();
  const size_t n = taken_sorted.size();
  // Both lists ascend, and the layer's work is part of the taken nodes.
  std::vector<size_t> slot(n, kCheckOnly);
  for (size_t i = 0, k = 0; i < n && k < work.size(); ++i) {
    if (taken_sorted[i] == work[k]) slot[i] = k++;
  }
  std::atomic<size_t> first{n};
  auto slices = [&](size_t begin, size_t end) {
    std::vector<std::span<const double>> views;
    for (size_t i = begin; i < end && i < first.load(std::memory_order_relaxed); ++i) {
      const uint32_t node = taken_sorted[i];
      const size_t k = slot[i];
      if (k == kCheckOnly) {
        if (node_width_misfit<S>(node, is_taken)) return lower_to(first, i);
        continue;
      }
      const AlgebraicCircuit& record = gather_factors(node, views);
      const size_t width = record.value_size;
      for (std::span<const double> view : views) {
        const size_t w = view.size();
        if (w != width && w != 1 && !factor_width_fits(S, w, width)) return lower_to(first, i);
      }
      finish_node<S>(node,
                     record.rows.empty() ? Vector(width, semiring_zero(S))
                                         : evaluate_rows<S>(width, record.rows, views),
                     values[k], outputs.of(k));
    }
  };
  parallel_slices_alongside(n, grain_for(n, small_work(taken_sorted)), slices, alongside);
  if (first.load() == n) return std::nullopt;
  return node_width_misfit<S>(taken_sorted[first.load()], is_taken);
}

// Keeps a node's new value where its parents' edges will take it, and
// writes its value as handed out into `output` where it is a target;
// whatever is not kept is freed here, on the thread that made it.
template <Semiring S>
void ReactiveCircuit::finish_node(uint32_t node, Vector value, Vector& kept,
                                  std::span<double> output) const {
  const bool read_by_parents = !structure_.incoming(node).empty();
  if (!tokens_of(node).empty()) {
    const Vector out = read_by_parents ? to_output(S, value) : to_output(S, std::move(value));
    if (out.size() != output.size()) {
      fatal(fmt::format("node {} delivered {} entries for a width of {}", node, out.size(),
                        output.size()));
    }
    std::copy(out.begin(), out.end(), output.begin());
  }
  if (read_by_parents) kept = std::move(value);
}

// Evaluates the nodes of a layer whose widths were checked: about four slices
// per thread, each a run of nodes sharing one scratch buffer.
template <Semiring S>
void ReactiveCircuit::evaluate_layer(const std::vector<uint32_t>& work, std::vector<Vector>& values,
                                     LayerOutputs& outputs,
                                     const std::function<void()>& alongside) const {
  auto slices = [&](size_t begin, size_t end) {
    std::vector<std::span<const double>> views;
    for (size_t i = begin; i < end; ++i) {
      finish_node<S>(work[i], evaluate_node_with<S>(work[i], views), values[i], outputs.of(i));
    }
  };
  parallel_slices_alongside(work.size(), grain_for(work.size(), small_work(work)), slices,
                            alongside);
}

// Whether the nodes hold fewer factor entries, all together, than it pays to
// hand to other threads.
bool ReactiveCircuit::small_work(const std::vector<uint32_t>& work) const {
  constexpr size_t kParallelEntries = 16384;
  size_t entries = 0;
  for (uint32_t node : work) {
    const AlgebraicCircuit* record = structure_.node(node);
    if (record == nullptr) continue;
    const size_t width = std::max<size_t>(record->value_size, 1);
    for (const auto& row : record->rows) {
      entries += (row.size() + 1) * width;
      if (entries >= kParallelEntries) return false;
    }
  }
  return true;
}

std::span<const std::string> ReactiveCircuit::tokens_of(uint32_t node) const {
  if (node >= layer_tokens_.size()) return {};
  return layer_tokens_[node];
}

void ReactiveCircuit::cache_layers() {
  // Both are built before either is stored: a cache without its tokens
  // would hide targets from every later update.
  Layers layers = compute_layers();
  std::vector<std::vector<std::string>> tokens(structure_.node_bound());
  for (const auto& [token, node] : target_nodes_) {
    if (node < tokens.size()) tokens[node].push_back(token);
  }
  layer_tokens_ = std::move(tokens);
  layers_ = std::move(layers);
}

template <Semiring S>
Result<TargetValues> ReactiveCircuit::update_as(const std::vector<uint32_t>& taken_sorted) {
  TargetValues results;
  // The layering is cached by every update, also one with nothing to do.
  if (!layers_) cache_layers();
  if (taken_sorted.empty()) return results;

  // Membership by node index: cheaper than hashing in the scans below.
  std::vector<char> is_taken(structure_.node_bound(), 0);
  for (uint32_t n : taken_sorted) {
    if (n < is_taken.size()) is_taken[n] = 1;
  }

  std::vector<uint32_t> work;
  // Per update, not per layer or node: each layer's values, and the values
  // as handed out for the nodes that are targets.
  std::vector<Vector> values;
  LayerOutputs outputs;
  // Per node of the layer: the result entry of its first token, or null.
  std::vector<Vector*> entries;
  results.reserve(taken_sorted.size());
  // While the pool evaluates a layer, this thread makes the layer's result
  // entries, in node order and token order, the first token's sized for its
  // value and the others empty until it arrives. Made here, they are cheap
  // for this thread and whoever it hands them to to read and free. A
  // refused update drops them with the results.
  auto make_entries = [&] {
    entries.assign(work.size(), nullptr);
    for (size_t i = 0; i < work.size(); ++i) {
      const std::span<const std::string> tokens = tokens_of(work[i]);
      for (size_t k = 0; k < tokens.size(); ++k) {
        Vector entry = k == 0 ? Vector(outputs.offset[i + 1] - outputs.offset[i]) : Vector();
        Vector& held = results.insert_or_assign(tokens[k], std::move(entry)).first->second;
        if (k == 0) entries[i] = &held;
      }
    }
  };
  bool checked = false;
  for (const std::vector<uint32_t>& layer : *layers_) {
    layer_work(layer, is_taken, taken_sorted, work);
    if (work.empty()) continue;
    values.assign(work.size(), Vector());
    outputs.offset.assign(work.size() + 1, 0);
    for (size_t i = 0; i < work.size(); ++i) {
      const uint32_t node = work[i];
      const bool target = !tokens_of(node).empty();
      const AlgebraicCircuit* record = structure_.node(node);
      outputs.offset[i + 1] = outputs.offset[i] + (target && record ? record->value_size : 0);
    }
    outputs.entries.resize(outputs.offset.back());
    if (!checked) {
      checked = true;
      if (std::optional<Refusal> misfit = check_and_evaluate_first<S>(
              taken_sorted, is_taken, work, values, outputs, make_entries)) {
        return *std::move(misfit);
      }
    } else {
      evaluate_layer<S>(work, values, outputs, make_entries);
    }
    // Results reach targets and edges on this thread, before the next layer
    // reads them. Every token holds its own copy of the value.
    for (size_t i = 0; i < work.size(); ++i) {
      const uint32_t node = work[i];
      const Vector& value = values[i];
      if (Vector* first = entries[i]) {
        const std::span<double> out = outputs.of(i);
        std::copy(out.begin(), out.end(), first->mutable_data());
        const std::span<const std::string> tokens = tokens_of(node);
        for (size_t k = 1; k < tokens.size(); ++k) results.at(tokens[k]) = Vector(first->span());
      }
      for (uint32_t e : structure_.incoming(node)) {
        auto edge = structure_.edge(e);
        if (!edge) fatal("ReactiveCircuit edge was missing!");
        Vector& held = *edge->value;
        if (held.size() == value.size()) {
          if (held.size() > 0) std::copy(value.begin(), value.end(), held.mutable_data());
        } else {
          held = value;
        }
      }
    }
  }
  return results;
}

Result<TargetValues> ReactiveCircuit::update(Semiring semiring) {
  std::vector<uint32_t> taken = dirty_.take_ascending();
  // Puts the taken nodes back unless the update finished: a refusal, a
  // failed pool start or an exception must leave the work for the next one.
  struct Restore {
    ReactiveCircuit& circuit;
    const std::vector<uint32_t>& taken;
    bool done = false;
    ~Restore() {
      if (!done) circuit.dirty_.insert(taken.begin(), taken.end());
    }
  } restore{*this, taken};
  try {
    Result<TargetValues> results = with_semiring(
        semiring, [&](auto tag) { return update_as<decltype(tag)::value>(taken); });
    restore.done = results.ok();
    return results;
  } catch (const ForkJoinStartFailure& failure) {
    return Refusal::failed_start(failure.what());
  }
}

Layers ReactiveCircuit::compute_layers() const {
  const std::vector<uint32_t> order = topological_order(structure_);
  std::vector<size_t> depth(structure_.node_bound(), 0);
  size_t deepest = 0;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    size_t d = 0;
    auto out = structure_.outgoing(*it);
    if (!out.empty()) {
      for (uint32_t e : out) d = std::max(d, depth[structure_.edge(e)->child] + 1);
    }
    depth[*it] = d;
    deepest = std::max(deepest, d);
  }
  Layers result;
  if (order.empty()) return result;
  result.resize(deepest + 1);
  for (uint32_t n : structure_.node_indices()) result[depth[n]].push_back(n);
  return result;
}

void ReactiveCircuit::invalidate_all() {
  // A cached layering already proves the graph acyclic and lists every live
  // node: no need to sort it again.
  if (layers_) {
    for (const std::vector<uint32_t>& layer : *layers_) dirty_.insert(layer.begin(), layer.end());
    return;
  }
  for (uint32_t n : topological_order(structure_)) dirty_.insert(n);
}

void ReactiveCircuit::set_value_size(size_t value_size) {
  if (structure_.node_count() != 0) {
    fatal("the value_size of a circuit cannot change once it has nodes");
  }
  value_size_ = value_size;
}

void ReactiveCircuit::widen_leaves(size_t value_size, std::vector<Vector> leaf_values) {
  if (leaf_values.size() != leafs_.size()) {
    fatal(fmt::format("{} leaf values cannot widen a circuit of {} leaves", leaf_values.size(),
                      leafs_.size()));
  }
  value_size_ = value_size;
  for (size_t i = 0; i < leafs_.size(); ++i) leafs_[i].value = std::move(leaf_values[i]);
}

SharedCircuit make_shared_circuit(ReactiveCircuit circuit) {
  return std::make_shared<SharedCircuitCell>(std::move(circuit));
}

}  // namespace tavix
