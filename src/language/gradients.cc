#include "language/gradients.h"

#include <algorithm>
#include <string>
#include <utility>

#include "circuit/reactive.h"

namespace tavix {
namespace {

// The leaf names of the source that `name` finds, in order (see
// gradients_for_source); empty when it finds none.
std::vector<std::string> source_leaf_names(const TavixRuntime& runtime, std::string_view name) {
  std::vector<std::string> names;
  for (const SourceRecord& source : runtime.sources) {
    if (source.atom != name && source.topic != name) continue;
    switch (source.data_type) {
      case DataType::Probability:
      case DataType::Boolean:
        names.push_back(source.atom);
        break;
      case DataType::Number:
      case DataType::Density: {
        auto comparisons = runtime.comparison_channels.find(source.atom);
        if (comparisons == runtime.comparison_channels.end()) break;
        for (const ComparisonChannel& comparison : comparisons->second) names.push_back(comparison.name);
        break;
      }
      case DataType::Categorical:
        break;
    }
    return names;
  }
  for (const CategoricalSourceRecord& source : runtime.categorical_sources) {
    if (source.topic == name) return source.categories;
  }
  return names;
}

}  // namespace

Result<NamedValues> gradients_for_source(Semiring semiring, const TavixRuntime& runtime,
                                         const LeafGradients& gradients, std::string_view name) {
  if (Status gradient = require_prob_gradient(semiring, "source_gradients"); !gradient) {
    return gradient.refusal();
  }
  NamedValues result;
  for (const std::string& leaf : source_leaf_names(runtime, name)) {
    // A name listed twice (a category repeated) repeats the same value.
    auto entry = gradients.find(leaf);
    if (entry != gradients.end()) result.emplace_back(leaf, entry->second);
  }
  return result;
}

Status fit_parameters(Semiring semiring, const TavixRuntime& runtime, const LeafGradients& gradients,
                      double lr, double loss, const std::optional<std::vector<std::string>>& parameters,
                      double timestamp) {
  if (Status gradient = require_prob_gradient(semiring, "fit_parameters"); !gradient) return gradient;
  auto circuit = runtime.channel_manager.shared_circuit->lock();
  // A name borne by several leaves stands for the last of them.
  TextMap<uint32_t> leaf_index;
  leaf_index.reserve(circuit->leafs().size());
  for (size_t i = 0; i < circuit->leafs().size(); ++i) {
    leaf_index.insert_or_assign(circuit->leafs()[i].name, static_cast<uint32_t>(i));
  }
  const double step = lr * loss;

  // Every new value is computed from the values before the call; only then
  // are they stored, so the order of the groups changes no value.
  std::vector<LeafStep> steps;
  for (const auto& [key, names] : runtime.parameter_groups) {
    if (parameters && std::find(parameters->begin(), parameters->end(), key) == parameters->end()) continue;
    double sum = 0.0;
    for (const std::string& name : names) {
      auto gradient = gradients.find(name);
      if (gradient != gradients.end()) sum += gradient->second;
    }
    if (names.empty()) continue;
    auto first = leaf_index.find(names.front());
    if (first == leaf_index.end()) continue;
    const double value = clamp_probability(circuit->leafs()[first->second].value[0] - sum * step);
    const double complement = 1.0 - value;
    for (const std::string& name : names) {
      if (auto leaf = leaf_index.find(name); leaf != leaf_index.end()) steps.emplace_back(leaf->second, value);
      if (auto leaf = leaf_index.find("-" + name); leaf != leaf_index.end()) {
        steps.emplace_back(leaf->second, complement);
      }
    }
  }
  circuit->set_probabilities(steps, timestamp);
  return {};
}

}  // namespace tavix
