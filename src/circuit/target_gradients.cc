/*
 * Turns each target's flat result vector into its probability and one named derivative per leaf,
 * pairing vector entries with leaves by position.
 */
#include "circuit/target_gradients.h"

namespace tavix {

TargetGradients gradient_result_maps(const TargetValues& values, const std::vector<Leaf>& leafs) {
  TargetGradients result;
  const size_t leaves = leafs.size();
  for (const auto& [token, vector] : values) {
    // A target whose length does not match the leaf count is skipped whole.
    if (vector.size() != leaves + 1) continue;
    TargetGradient unpacked;
    unpacked.probability = vector[0];
    unpacked.gradients.reserve(leaves);
    for (size_t i = 0; i < leaves; ++i) unpacked.gradients.emplace_back(leafs[i].name, vector[i + 1]);
    result.emplace(token, std::move(unpacked));
  }
  return result;
}

}  // namespace tavix
