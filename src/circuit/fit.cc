#include "circuit/fit.h"

#include <algorithm>

#include <fmt/format.h>

#include "circuit/reactive.h"
#include "support/fatal_error.h"

namespace tavix {

double clamp_probability(double x) {
  if (x < 0.0) return 0.0;
  if (x > 1.0) return 1.0;
  return x;
}

std::optional<LeafStep> fit_leaf_step(const std::vector<Leaf>& leafs,
                                      const std::optional<std::vector<std::string>>& atoms,
                                      const LeafGradients& gradients, double lr, double loss,
                                      uint32_t leaf_index) {
  if (leaf_index >= leafs.size()) {
    fatal(fmt::format("a fit step for leaf {} in a circuit of {} leaves", leaf_index, leafs.size()));
  }
  const Leaf& leaf = leafs[leaf_index];
  if (atoms && std::find(atoms->begin(), atoms->end(), leaf.name) == atoms->end()) {
    return std::nullopt;
  }
  auto gradient = gradients.find(leaf.name);
  if (gradient == gradients.end()) return std::nullopt;
  const double p = leaf.value[0];
  return LeafStep{leaf_index, clamp_probability(p - (lr * loss) * gradient->second)};
}

Status require_prob_gradient(Semiring semiring, std::string_view operation) {
  if (carries_derivatives(semiring)) return {};
  return Refusal::runtime(fmt::format("{} requires the ProbGradient semiring", operation));
}

void ReactiveCircuit::set_probabilities(const std::vector<LeafStep>& steps, double timestamp) {
  for (const auto& [leaf, probability] : steps) {
    // Every step names a leaf taken from this circuit under the same hold of
    // its lock, and value_size is never 0: a refusal here is a broken invariant.
    Status set = update_leaf(Semiring::ProbGradient, leaf, Vector(value_size_, probability), timestamp);
    if (!set) fatal(fmt::format("a gradient step could not set leaf {}: {}", leaf, set.refusal().message));
  }
}

void ReactiveCircuit::fit(const LeafGradients& gradients, double lr, double loss,
                          const std::optional<std::vector<std::string>>& atoms, double timestamp) {
  // All steps read the values as they were before the call, so every new
  // probability is computed before the first one is stored.
  std::vector<LeafStep> steps;
  for (size_t i = 0; i < leafs_.size(); ++i) {
    if (auto step = fit_leaf_step(leafs_, atoms, gradients, lr, loss, static_cast<uint32_t>(i))) {
      steps.push_back(*step);
    }
  }
  set_probabilities(steps, timestamp);
}

}  // namespace tavix
