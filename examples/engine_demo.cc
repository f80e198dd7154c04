// A small circuit built by hand: two targets over three leaves. One leaf
// changes, and only the target that depends on it is recomputed.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "circuit/reactive.h"

using namespace tavix;

namespace {

void print(const char* when, const TargetValues& values) {
  std::printf("%s\n", when);
  std::vector<std::pair<std::string, double>> sorted;
  for (const auto& [token, value] : values) sorted.emplace_back(token, value[0]);
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [token, p] : sorted) std::printf("  %-6s %.4f\n", token.c_str(), p);
}

}  // namespace

int main() {
  const Semiring s = Semiring::LogProb;
  ReactiveCircuit circuit = ReactiveCircuit::create(1);
  const char* names[] = {"rain", "sprinkler", "night"};
  const double probabilities[] = {0.3, 0.5, 0.4};
  for (uint32_t i = 0; i < 3; ++i) {
    circuit.push_leaf(Leaf::from_probability(s, Vector{probabilities[i]}, 0.0, names[i], i).value());
  }
  // wet = rain + sprinkler (a sum of two products); dark_rain = rain · night.
  if (!circuit.add_sum_product({{0}, {1}}, "wet").ok() ||
      !circuit.add_sum_product({{0, 2}}, "dark_rain").ok()) {
    return 1;
  }
  print("first update:", circuit.update(s).value());
  if (!circuit.update_leaf(s, 1, Vector{0.1}, 1.0).ok()) return 1;
  print("after sprinkler -> 0.1:", circuit.update(s).value());
  if (!circuit.update_leaf(s, 0, Vector{0.6}, 2.0).ok()) return 1;
  print("after rain -> 0.6:", circuit.update(s).value());
  return 0;
}
