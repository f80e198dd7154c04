// Shared helpers of the compile pipeline tests: reading a compiled runtime's
// circuit, setting leaves as a listener would, and capturing standard output.
#pragma once

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_stdout.h"
#include "circuit/reactive.h"
#include "circuit/semiring.h"
#include "language/runtime.h"
#include "language/tavix.h"
#include "support/vector.h"

namespace tavix::compile_test {

inline std::vector<std::string> leaf_names(const TavixRuntime& runtime) {
  std::vector<std::string> names;
  auto circuit = runtime.channel_manager.shared_circuit->lock();
  for (const Leaf& leaf : circuit->leafs()) names.push_back(leaf.name);
  return names;
}

inline std::vector<Vector> stored_values(const TavixRuntime& runtime) {
  std::vector<Vector> values;
  auto circuit = runtime.channel_manager.shared_circuit->lock();
  for (const Leaf& leaf : circuit->leafs()) values.push_back(leaf.value);
  return values;
}

inline std::vector<double> entries(const Vector& v) { return {v.begin(), v.end()}; }

// Sets a value leaf and its complement the way a pair listener does.
inline void set_pair(TavixRuntime& runtime, Semiring semiring, uint32_t value_leaf,
                     double probability, double timestamp = 1.0) {
  auto circuit = runtime.channel_manager.shared_circuit->lock();
  ASSERT_TRUE(circuit->update_leaf(semiring, value_leaf, Vector{probability}, timestamp).ok());
  ASSERT_TRUE(
      circuit->update_leaf(semiring, value_leaf + 1, Vector{1.0 - probability}, timestamp).ok());
}

inline void set_leaf(TavixRuntime& runtime, Semiring semiring, uint32_t leaf, double probability,
                     double timestamp = 1.0) {
  auto circuit = runtime.channel_manager.shared_circuit->lock();
  ASSERT_TRUE(circuit->update_leaf(semiring, leaf, Vector{probability}, timestamp).ok());
}

// The target's value after a full update (as probabilities), or nothing when
// the circuit has no such target.
inline std::optional<Vector> full_value(TavixRuntime& runtime, Semiring semiring,
                                        const std::string& token) {
  auto circuit = runtime.channel_manager.shared_circuit->lock();
  circuit->invalidate_all();
  Result<TargetValues> values = circuit->update(semiring);
  EXPECT_TRUE(values.ok());
  if (!values.ok()) return std::nullopt;
  auto found = values->find(token);
  if (found == values->end()) return std::nullopt;
  return found->second;
}

// Updates until the target's first entry is within 1e-9 of `expected`,
// giving up after ten seconds; returns the last value seen.
inline double poll_target(TavixRuntime& runtime, Semiring semiring, const std::string& token,
                          double expected) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  double last = std::nan("");
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<Vector> value = full_value(runtime, semiring, token);
    if (value && !value->empty()) {
      last = (*value)[0];
      if (std::abs(last - expected) < 1e-9) return last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return last;
}

using testing::capture_stdout;

}  // namespace tavix::compile_test
