// Gradient steps on leaf probabilities: the per-leaf step of
// ReactiveCircuit::fit, the clamp every step ends with, and the refusal of
// the gradient operations on a circuit that carries no derivatives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "circuit/leaf.h"
#include "circuit/semiring.h"
#include "support/result.h"
#include "support/text_map.h"

namespace tavix {

// Leaf name -> gradient of a loss with respect to that leaf.
using LeafGradients = TextMap<double>;

// A new probability for one leaf: (leaf index, probability).
using LeafStep = std::pair<uint32_t, double>;

// x clamped into [0, 1]; a NaN stays NaN. (std::clamp is undefined for NaN,
// and std::min/std::max would turn it into a bound: a diverged step must stay
// visible rather than look like a legitimate 0 or 1.)
double clamp_probability(double x);

// The step for leaf `leaf_index` (below leafs.size()): nothing when `atoms` is
// present and holds no text equal to the leaf's name (so an empty list admits
// no leaf), or when `gradients` has no entry under the name; otherwise
// (leaf_index, clamp_probability(p - (lr * loss) * gradient)) with p entry 0
// of the leaf's stored value. Reads only.
std::optional<LeafStep> fit_leaf_step(const std::vector<Leaf>& leafs,
                                      const std::optional<std::vector<std::string>>& atoms,
                                      const LeafGradients& gradients, double lr, double loss,
                                      uint32_t leaf_index);

// Success under ProbGradient; otherwise a Runtime refusal
// "<operation> requires the ProbGradient semiring".
Status require_prob_gradient(Semiring semiring, std::string_view operation);

}  // namespace tavix
