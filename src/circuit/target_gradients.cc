#include "circuit/target_gradients.h"

namespace tavix {

void put_named(NamedValues& values, TextMap<size_t>& positions, std::string_view name, double value) {
  auto [entry, added] = positions.try_emplace(std::string(name), values.size());
  if (added) {
    values.emplace_back(entry->first, value);
  } else {
    values[entry->second].second = value;
  }
}

TargetGradients gradient_result_maps(const TargetValues& values, const std::vector<Leaf>& leafs) {
  TargetGradients result;
  const size_t leaves = leafs.size();
  for (const auto& [token, vector] : values) {
    if (vector.size() != leaves + 1) continue;
    TargetGradient unpacked;
    unpacked.probability = vector[0];
    unpacked.gradients.reserve(leaves);
    TextMap<size_t> positions;
    positions.reserve(leaves);
    for (size_t i = 0; i < leaves; ++i) put_named(unpacked.gradients, positions, leafs[i].name, vector[i + 1]);
    result.emplace(token, std::move(unpacked));
  }
  return result;
}

}  // namespace tavix
