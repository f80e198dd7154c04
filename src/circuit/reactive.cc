#include "circuit/reactive.h"

#include <algorithm>
#include <atomic>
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

Refusal leaf_out_of_range(size_t leaf, size_t leaves) {
  return Refusal::index(
      fmt::format("leaf index {} is out of range for a circuit of {} leaves", leaf, leaves));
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

Status ReactiveCircuit::add_sum_product(const SumProduct& sum_product,
                                        std::string_view target_token) {
  return add_sum_product(SumProduct(sum_product), target_token);
}

Status ReactiveCircuit::add_sum_product(SumProduct&& sum_product,
                                        std::string_view target_token) {
  // Every index is checked first, so that a refusal leaves the circuit as it was.
  for (const auto& product : sum_product) {
    for (uint32_t leaf : product) {
      if (leaf >= leafs_.size()) return leaf_out_of_range(leaf, leafs_.size());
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
      if (leaf >= leafs_.size()) return leaf_out_of_range(leaf, leafs_.size());
    }
  }
  return add_sum_product(narrow(sum_product), target_token);
}

Status ReactiveCircuit::update_leaf(Semiring semiring, size_t leaf_index, const Vector& new_value,
                                    double timestamp) {
  if (leaf_index >= leafs_.size()) return leaf_out_of_range(leaf_index, leafs_.size());
  Leaf& leaf = leafs_[leaf_index];
  Result<Vector> stored = stored_from_probability(semiring, new_value, leaf.index, value_size_);
  if (!stored) return stored.status();
  // A vector no node can combine would make every later update refuse, so
  // it is refused here, before it is stored.
  if (!factor_width_fits(semiring, stored->size(), value_size_)) {
    return Refusal::value(fmt::format("leaf {} takes a value of width 1 or {}, not {}", leaf_index,
                                      value_size_, new_value.size()));
  }
  if (values_close(leaf.value, *stored)) return {};
  leaf.value = std::move(stored).value();
  leaf.rate = leaf.tracker.update(timestamp);
  dirty_.insert(leaf.parents.begin(), leaf.parents.end());
  return {};
}

template <Semiring S>
Vector ReactiveCircuit::evaluate_node(uint32_t node) const {
  std::vector<std::span<const double>> views;
  return evaluate_node_with<S>(node, views);
}

// `views` is scratch for the node's factor values, so that a caller
// evaluating many nodes allocates it once.
template <Semiring S>
Vector ReactiveCircuit::evaluate_node_with(uint32_t node,
                                           std::vector<std::span<const double>>& views) const {
  const AlgebraicCircuit* record = structure_.node(node);
  if (record == nullptr) fatal(fmt::format("node {} does not exist", node));
  if (record->rows.empty()) {
    return Vector(record->value_size, semiring_zero(S));
  }
  views.clear();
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
  return evaluate_rows<S>(record->value_size, record->rows, views);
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

// Finds the first factor that the semiring cannot combine in the taken node
// of lowest index, before anything is evaluated. Many nodes are checked on
// the pool, like a layer.
template <Semiring S>
std::optional<Refusal> ReactiveCircuit::find_width_misfit(const std::vector<uint32_t>& taken_sorted,
                                                          const std::vector<char>& is_taken) const {
  const size_t n = taken_sorted.size();
  const size_t grain = small_work(taken_sorted)
                           ? n
                           : std::max<size_t>(1, n / (4 * fork_join_concurrency()));
  std::atomic<size_t> first{n};
  parallel_slices(n, grain, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end && i < first.load(std::memory_order_relaxed); ++i) {
      if (!node_width_misfit<S>(taken_sorted[i], is_taken)) continue;
      size_t seen = first.load(std::memory_order_relaxed);
      while (i < seen && !first.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
      }
      return;
    }
  });
  if (first.load() == n) return std::nullopt;
  return node_width_misfit<S>(taken_sorted[first.load()], is_taken);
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
Result<TargetValues> ReactiveCircuit::update_as(std::unordered_set<uint32_t>& taken) {
  TargetValues results;
  // The layering is cached by every update, also one with nothing to do.
  if (!layers_) cache_layers();
  if (taken.empty()) return results;

  std::vector<uint32_t> taken_sorted(taken.begin(), taken.end());
  std::sort(taken_sorted.begin(), taken_sorted.end());
  // Membership by node index: cheaper than hashing in the scans below.
  std::vector<char> is_taken(structure_.node_bound(), 0);
  for (uint32_t n : taken_sorted) {
    if (n < is_taken.size()) is_taken[n] = 1;
  }
  if (std::optional<Refusal> misfit = find_width_misfit<S>(taken_sorted, is_taken)) {
    return *std::move(misfit);
  }

  const size_t workers = fork_join_concurrency();
  std::vector<uint32_t> work;
  // Per update, not per layer or node: each layer's values, and the values
  // as handed out for the nodes that are targets.
  std::vector<Vector> values;
  std::vector<Vector> outputs;
  results.reserve(taken_sorted.size());
  for (const std::vector<uint32_t>& layer : *layers_) {
    layer_work(layer, is_taken, taken_sorted, work);
    if (work.empty()) continue;
    const ReactiveCircuit& reader = *this;
    // A layer with little arithmetic runs on this thread: waking the pool
    // costs more than it saves. Otherwise about four slices per thread, each
    // a run of nodes sharing one scratch buffer.
    const size_t grain = small_work(work) ? work.size()
                                          : std::max<size_t>(1, work.size() / (4 * workers));
    values.assign(work.size(), Vector());
    outputs.assign(work.size(), Vector());
    parallel_slices(work.size(), grain, [&](size_t begin, size_t end) {
      std::vector<std::span<const double>> views;
      for (size_t i = begin; i < end; ++i) {
        const uint32_t node = work[i];
        values[i] = reader.evaluate_node_with<S>(node, views);
        if (node < layer_tokens_.size() && !layer_tokens_[node].empty()) {
          outputs[i] = to_output(S, values[i]);
        }
      }
    });
    // Results reach targets and edges on this thread, before the next layer
    // reads them. Every token holds its own copy of the value.
    for (size_t i = 0; i < work.size(); ++i) {
      const uint32_t node = work[i];
      const Vector& value = values[i];
      if (node < layer_tokens_.size()) {
        const std::vector<std::string>& tokens = layer_tokens_[node];
        for (size_t k = 0; k < tokens.size(); ++k) {
          results.insert_or_assign(tokens[k], k == 0 ? std::move(outputs[i])
                                                     : Vector(results.at(tokens[0]).span()));
        }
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
  std::unordered_set<uint32_t> taken = std::move(dirty_);
  dirty_.clear();
  // Puts the taken nodes back unless the update finished: a refusal, a
  // failed pool start or an exception must leave the work for the next one.
  struct Restore {
    ReactiveCircuit& circuit;
    std::unordered_set<uint32_t>& taken;
    bool done = false;
    ~Restore() {
      if (done) return;
      if (circuit.dirty_.empty()) {
        circuit.dirty_ = std::move(taken);
      } else {
        circuit.dirty_.merge(taken);
      }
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
  return std::make_shared<PoisonLock<ReactiveCircuit>>(std::move(circuit));
}

template Vector ReactiveCircuit::evaluate_node<Semiring::LogProb>(uint32_t) const;
template Vector ReactiveCircuit::evaluate_node<Semiring::MaxProduct>(uint32_t) const;
template Vector ReactiveCircuit::evaluate_node<Semiring::Fuzzy>(uint32_t) const;
template Vector ReactiveCircuit::evaluate_node<Semiring::Boolean>(uint32_t) const;
template Vector ReactiveCircuit::evaluate_node<Semiring::ProbGradient>(uint32_t) const;

}  // namespace tavix
