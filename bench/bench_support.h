// What several benchmarks share: timing a call by rounds of a time budget,
// and the compile benchmarks' model whose every source choice is a stable
// model.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <string>

namespace tavix_bench {

using Clock = std::chrono::steady_clock;

// Seconds per call of f over one round of at least `budget` seconds.
template <typename F>
double round_per_call(F& f, double budget) {
  size_t calls = 0;
  const auto start = Clock::now();
  double elapsed = 0.0;
  do {
    f();
    ++calls;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < budget);
  return elapsed / static_cast<double>(calls);
}

// The best of three such rounds.
template <typename F>
double time_per_call(F&& f, double budget = 0.2) {
  double best = std::numeric_limits<double>::infinity();
  for (int round = 0; round < 3; ++round) best = std::min(best, round_per_call(f, budget));
  return best;
}

// Sources s0..s(n-1); t holds if any of them does, and also without s0, so
// every one of the 2^n choices is a stable model.
inline std::string all_choices_model(int n) {
  std::string model;
  for (int i = 0; i < n; ++i) {
    model += "s" + std::to_string(i) + " <- source(\"/s" + std::to_string(i) +
             "\", Probability).\n";
  }
  for (int i = 0; i < n; ++i) model += "t if s" + std::to_string(i) + ".\n";
  model += "t if not s0.\n";
  model += "t -> target(\"/t\").\n";
  return model;
}

}  // namespace tavix_bench
