// Restructuring benchmarks: how the cost of adapt, of one drop and of one
// lift grows with the number of leaves (100, 1,000, 10,000), beside what a
// rebuild of every leaf's parents set would cost on the same circuit (the
// moves refresh only the sets they can have changed).
//
// Circuit: one root with one row per leaf, each row the product of four
// random leaves; rates spread over four bins, so a first adapt drops about
// three quarters of the leaves by one to three levels.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "circuit/clustering.h"
#include "circuit/reactive.h"

namespace tavix {
namespace {

using Clock = std::chrono::steady_clock;

ReactiveCircuit make_circuit(size_t leaves) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> pick(0, static_cast<uint32_t>(leaves - 1));
  ReactiveCircuit c = ReactiveCircuit::create(1);
  for (uint32_t i = 0; i < leaves; ++i) {
    Leaf leaf = Leaf::from_probability(Semiring::LogProb, Vector{0.5}, 0.0, std::to_string(i), i).value();
    leaf.rate = 0.5 + static_cast<double>(i % 4);  // bins 0..3 of width 1
    c.push_leaf(std::move(leaf));
  }
  SumProduct rows(leaves);
  for (uint32_t i = 0; i < leaves; ++i) rows[i] = {i, pick(rng), pick(rng), pick(rng)};
  (void)c.add_sum_product(std::move(rows), "t");
  (void)c.update(Semiring::LogProb);
  return c;
}

// Every leaf's parents set rebuilt from the graph: from each node holding
// leaves a walk up to the roots, then the sets built sorted. The moves
// refresh only the sets they can have changed; this is the cost they spare.
std::vector<std::set<uint32_t>> rebuilt_parents(const ReactiveCircuit& c) {
  const ReactiveCircuit::Graph& graph = c.structure();
  std::vector<std::vector<uint32_t>> gathered(c.leafs().size());
  std::vector<uint32_t> visited(graph.node_bound(), 0);
  uint32_t stamp = 0;
  std::vector<uint32_t> queue;
  for (const uint32_t node : graph.node_indices()) {
    const AlgebraicCircuit* record = graph.node(node);
    if (record->leaf_factors.empty()) continue;
    ++stamp;
    queue.assign(1, node);
    visited[node] = stamp;
    for (size_t head = 0; head < queue.size(); ++head) {
      for (uint32_t e : graph.incoming(queue[head])) {
        const uint32_t parent = graph.edge(e)->parent;
        if (visited[parent] != stamp) {
          visited[parent] = stamp;
          queue.push_back(parent);
        }
      }
    }
    for (const auto& [leaf, factor] : record->leaf_factors) {
      gathered[leaf].insert(gathered[leaf].end(), queue.begin(), queue.end());
    }
  }
  std::vector<std::set<uint32_t>> parents(gathered.size());
  for (size_t i = 0; i < gathered.size(); ++i) {
    std::vector<uint32_t>& nodes = gathered[i];
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    parents[i] = std::set<uint32_t>(nodes.begin(), nodes.end());
  }
  return parents;
}

// Best of `rounds` timings of `measured` on a fresh circuit made by `setup`.
template <typename Setup, typename Measured>
double best_seconds(int rounds, Setup&& setup, Measured&& measured) {
  double best = std::numeric_limits<double>::infinity();
  for (int r = 0; r < rounds; ++r) {
    ReactiveCircuit c = setup();
    auto start = Clock::now();
    measured(c);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Adapt prints its levels line on descriptor 1; the bench keeps its own
// output readable by sending that line to /dev/null.
template <typename F>
void quietly(F&& f) {
  std::fflush(stdout);
  const int saved = dup(1);
  FILE* null = std::fopen("/dev/null", "w");
  dup2(fileno(null), 1);
  f();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::fclose(null);
}

void run() {
  const std::vector<double> thresholds = adapt_thresholds(1.0, 3);
  std::printf("restructuring: root with one row of 4 random leaves per leaf, LogProb\n");
  std::printf("  %7s %12s %12s %12s %12s %8s %10s\n", "leaves", "adapt ms", "moves", "drop us",
              "lift us", "rebuild", "adapt/move");
  double previous_adapt = 0.0, previous_drop = 0.0;
  for (size_t leaves : {100, 1000, 10000}) {
    const int rounds = leaves >= 10000 ? 1 : 3;
    size_t moves = 0;
    double adapt = 0.0;
    quietly([&] {
      adapt = best_seconds(rounds, [&] { return make_circuit(leaves); }, [&](ReactiveCircuit& c) {
        (void)c.adapt(Semiring::LogProb, thresholds);
      });
    });
    for (size_t i = 0; i < leaves; ++i) moves += 3 - i % 4;  // levels 3, 2, 1, 0
    // One drop of a leaf in the root; one lift of a leaf one level down.
    const double drop = best_seconds(5, [&] { return make_circuit(leaves); },
                                     [&](ReactiveCircuit& c) { (void)c.drop_leaf(Semiring::LogProb, 1); });
    const double lift = best_seconds(
        5,
        [&] {
          ReactiveCircuit c = make_circuit(leaves);
          (void)c.drop_leaf(Semiring::LogProb, 1);
          return c;
        },
        [&](ReactiveCircuit& c) { (void)c.lift_leaf(Semiring::LogProb, 1); });
    std::vector<std::set<uint32_t>> rebuilt;
    const double rebuild = best_seconds(5, [&] { return make_circuit(leaves); },
                                        [&](ReactiveCircuit& c) { rebuilt = rebuilt_parents(c); });
    std::printf("  %7zu %12.2f %12zu %12.1f %12.1f %7.0f%% %8.1f us", leaves, adapt * 1e3, moves,
                drop * 1e6, lift * 1e6, 100.0 * rebuild / drop, adapt * 1e6 / static_cast<double>(moves));
    if (previous_adapt > 0.0) {
      std::printf("   x10 leaves: adapt x%.1f, drop x%.1f", adapt / previous_adapt, drop / previous_drop);
    }
    std::printf("\n");
    previous_adapt = adapt;
    previous_drop = drop;
  }
  std::printf("  (rebuild = one full parents rebuild against one drop on the same circuit)\n");
}

}  // namespace
}  // namespace tavix

int main() {
  tavix::run();
  return 0;
}
