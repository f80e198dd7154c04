#include "circuit/reactive.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "support/fork_join.h"

namespace tavix {
namespace {

std::vector<uint32_t> topological_order(const StableGraph<AlgebraicCircuit, Vector>& structure) {
  auto sorted = structure.toposort();
  if (const Cycle* cycle = std::get_if<Cycle>(&sorted)) {
    fatal(fmt::format("ReactiveCircuit should be a DAG: node {} lies on a cycle", cycle->node));
  }
  return std::move(std::get<std::vector<uint32_t>>(sorted));
}

Refusal leaf_out_of_range(uint32_t leaf, size_t leaves) {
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

}  // namespace

ReactiveCircuit ReactiveCircuit::create(size_t value_size) {
  if (value_size == 0) fatal("value_size needs to be positive integer greater than 0!");
  ReactiveCircuit circuit;
  circuit.value_size = value_size;
  return circuit;
}

uint32_t ReactiveCircuit::push_leaf(Leaf leaf) {
  if (leaf.index != leafs.size()) {
    fatal(fmt::format("a leaf with index {} cannot be appended as leaf {}", leaf.index,
                      leafs.size()));
  }
  leafs.push_back(std::move(leaf));
  return static_cast<uint32_t>(leafs.size() - 1);
}

Status ReactiveCircuit::add_sum_product(const SumProduct& sum_product,
                                        std::string_view target_token) {
  // Every index is checked first, so that a refusal leaves the circuit as it was.
  for (const auto& product : sum_product) {
    for (uint32_t leaf : product) {
      if (leaf >= leafs.size()) return leaf_out_of_range(leaf, leafs.size());
    }
  }
  layers.reset();
  auto found = target_nodes.find(target_token);
  uint32_t node;
  if (found != target_nodes.end()) {
    node = found->second;
  } else {
    node = structure.add_node(AlgebraicCircuit::create(static_cast<uint32_t>(value_size)));
    target_nodes.emplace(std::string(target_token), node);
  }
  AlgebraicCircuit* record = structure.node(node);
  if (record == nullptr) {
    fatal(fmt::format("target {} names node {}, which does not exist", target_token, node));
  }
  for (const auto& product : sum_product) {
    algebraic_add_row(*record, product_factors(*record, product));
  }
  for (const auto& product : sum_product) {
    for (uint32_t leaf : product) leafs[leaf].parents.insert(node);
  }
  dirty.insert(node);
  return {};
}

Status ReactiveCircuit::update_leaf(Semiring semiring, uint32_t leaf_index,
                                    const Vector& new_value, double timestamp) {
  if (leaf_index >= leafs.size()) return leaf_out_of_range(leaf_index, leafs.size());
  Leaf& leaf = leafs[leaf_index];
  Result<Vector> stored = stored_from_probability(semiring, new_value, leaf.index, value_size);
  if (!stored) return stored.status();
  if (values_close(leaf.value, *stored)) return {};
  leaf.value = std::move(stored).value();
  leaf.rate = leaf.tracker.update(timestamp);
  dirty.insert(leaf.parents.begin(), leaf.parents.end());
  return {};
}

template <Semiring S>
Vector ReactiveCircuit::evaluate_node(uint32_t node) const {
  const AlgebraicCircuit* record = structure.node(node);
  if (record == nullptr) fatal(fmt::format("node {} does not exist", node));
  if (record->rows.empty()) {
    return Vector(record->value_size, semiring_zero(S));
  }
  std::vector<std::span<const double>> factors;
  factors.reserve(record->factors.size());
  for (const Factor& f : record->factors) {
    if (f.kind == FactorKind::L) {
      if (f.id >= leafs.size()) {
        fatal(fmt::format("node {} uses leaf {}, which does not exist", node, f.id));
      }
      factors.push_back(leafs[f.id].value.span());
    } else {
      auto edge = structure.edge(f.id);
      if (!edge) fatal(fmt::format("node {} uses edge {}, which does not exist", node, f.id));
      factors.push_back(edge->value->span());
    }
  }
  return evaluate_rows<S>(record->value_size, record->rows, factors);
}

namespace {

// Finds the first factor of the taken nodes that the semiring cannot combine,
// before anything is evaluated.
template <Semiring S>
std::optional<Refusal> find_width_misfit(const ReactiveCircuit& circuit,
                                         const std::unordered_set<uint32_t>& taken) {
  for (uint32_t node : taken) {
    const AlgebraicCircuit* record = circuit.structure.node(node);
    if (record == nullptr || record->rows.empty()) continue;
    for (const Factor& f : record->factors) {
      size_t width;
      if (f.kind == FactorKind::L) {
        if (f.id >= circuit.leafs.size()) {
          fatal(fmt::format("node {} uses leaf {}, which does not exist", node, f.id));
        }
        width = circuit.leafs[f.id].value.size();
      } else {
        auto edge = circuit.structure.edge(f.id);
        if (!edge) fatal(fmt::format("node {} uses edge {}, which does not exist", node, f.id));
        // A child recomputed in this update delivers its own width before
        // the parent reads the edge.
        const AlgebraicCircuit* child = circuit.structure.node(edge->child);
        width = taken.contains(edge->child) && child != nullptr ? child->value_size
                                                                : edge->value->size();
      }
      if (!factor_width_fits(S, width, record->value_size)) {
        return factor_width_refusal(S, width, record->value_size);
      }
    }
  }
  return std::nullopt;
}

// Whether the nodes hold fewer factor entries, all together, than it pays to
// hand to other threads.
bool small_work(const ReactiveCircuit& circuit, const std::vector<uint32_t>& work) {
  constexpr size_t kParallelEntries = 16384;
  size_t entries = 0;
  for (uint32_t node : work) {
    const AlgebraicCircuit* record = circuit.structure.node(node);
    if (record == nullptr) continue;
    const size_t width = std::max<size_t>(record->value_size, 1);
    for (const auto& row : record->rows) {
      entries += (row.size() + 1) * width;
      if (entries >= kParallelEntries) return false;
    }
  }
  return true;
}

template <Semiring S>
Result<TargetValues> update_in(ReactiveCircuit& circuit) {
  std::unordered_set<uint32_t> taken = std::move(circuit.dirty);
  circuit.dirty.clear();
  TargetValues results;
  // The layering is cached by every update, also one with nothing to do.
  if (!circuit.layers) {
    circuit.layers = circuit.compute_layers();
    circuit.layer_tokens.assign(circuit.structure.node_bound(), {});
    for (const auto& [token, node] : circuit.target_nodes) {
      if (node < circuit.layer_tokens.size()) circuit.layer_tokens[node].push_back(token);
    }
  }
  if (taken.empty()) return results;
  if (std::optional<Refusal> misfit = find_width_misfit<S>(circuit, taken)) {
    circuit.dirty = std::move(taken);
    return *std::move(misfit);
  }

  std::vector<uint32_t> taken_sorted(taken.begin(), taken.end());
  std::sort(taken_sorted.begin(), taken_sorted.end());
  // Membership by node index: cheaper than hashing in the scans below.
  std::vector<char> is_taken(circuit.structure.node_bound(), 0);
  for (uint32_t n : taken_sorted) {
    if (n < is_taken.size()) is_taken[n] = 1;
  }

  const size_t workers = fork_join_concurrency();
  std::vector<uint32_t> work;
  for (const std::vector<uint32_t>& layer : *circuit.layers) {
    layer_work(layer, is_taken, taken_sorted, work);
    if (work.empty()) continue;
    const ReactiveCircuit& reader = circuit;
    // A layer with little arithmetic runs on this thread: waking the pool
    // costs more than it saves. Otherwise about four pieces per thread.
    const size_t grain = small_work(circuit, work)
                             ? work.size()
                             : std::max<size_t>(1, work.size() / (4 * workers));
    std::vector<Vector> values = parallel_map<Vector>(
        work.size(), grain, [&](size_t i) { return reader.evaluate_node<S>(work[i]); });
    // Results reach targets and edges on this thread, before the next layer reads them.
    for (size_t i = 0; i < work.size(); ++i) {
      const uint32_t node = work[i];
      const Vector& value = values[i];
      if (node < circuit.layer_tokens.size()) {
        for (const std::string& token : circuit.layer_tokens[node]) {
          results.insert_or_assign(token, to_output(S, value));
        }
      }
      for (uint32_t e : circuit.structure.incoming(node)) {
        auto edge = circuit.structure.edge(e);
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

}  // namespace

Result<TargetValues> ReactiveCircuit::update(Semiring semiring) {
  return with_semiring(semiring, [&](auto tag) { return update_in<decltype(tag)::value>(*this); });
}

std::vector<std::vector<uint32_t>> ReactiveCircuit::compute_layers() const {
  const std::vector<uint32_t> order = topological_order(structure);
  std::vector<size_t> depth(structure.node_bound(), 0);
  size_t deepest = 0;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    size_t d = 0;
    auto out = structure.outgoing(*it);
    if (!out.empty()) {
      for (uint32_t e : out) d = std::max(d, depth[structure.edge(e)->child] + 1);
    }
    depth[*it] = d;
    deepest = std::max(deepest, d);
  }
  std::vector<std::vector<uint32_t>> result;
  if (order.empty()) return result;
  result.resize(deepest + 1);
  for (uint32_t n : structure.node_indices()) result[depth[n]].push_back(n);
  return result;
}

void ReactiveCircuit::invalidate_all() {
  for (uint32_t n : topological_order(structure)) dirty.insert(n);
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
