// How close node evaluation and layer updates run to the machine, each
// printed as a ratio of two runs measured side by side, next to its target:
//   compiled-shape node - evaluate_rows on 2^n - 1 rows of n factors (every
//                         model of n atoms but one, as the compiler builds
//                         them) against a plain loop doing the same
//                         arithmetic in the same order on flat arrays;
//   small-node layer    - a full update of 1,000 small target nodes in one
//                         layer on every core against one core.
// Rounds of the two sides alternate, and each side keeps its best round, so
// that load from other processes hits both alike.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "bench_support.h"
#include "circuit/reactive.h"
#include "circuit/semiring.h"
#include "support/fork_join.h"

namespace tavix {
namespace {

using Clock = std::chrono::steady_clock;
using Rows = std::vector<std::vector<uint32_t>>;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

double volatile sink = 0.0;

using tavix_bench::round_per_call;

// Best seconds per call of a and of b, their rounds alternating.
template <typename A, typename B>
std::pair<double, double> side_by_side(A&& a, B&& b, double budget = 0.1, int rounds = 5) {
  double best_a = std::numeric_limits<double>::infinity();
  double best_b = best_a;
  for (int r = 0; r < rounds; ++r) {
    best_a = std::min(best_a, round_per_call(a, budget));
    best_b = std::min(best_b, round_per_call(b, budget));
  }
  return {best_a, best_b};
}

// ---- compiled-shape node ----------------------------------------------------

// Atom i has the factors 2i (it holds) and 2i + 1 (it does not); row `mask`
// takes one of the two for every atom, ascending. Every mask but 0 is a row.
struct CompiledNode {
  size_t atoms = 0;
  Rows rows;
  std::vector<Vector> factors;
  std::vector<std::span<const double>> views;
  std::vector<uint32_t> flat_rows;  // row r is [r * atoms, (r + 1) * atoms)
  std::vector<double> flat_values;  // factor index -> its one entry
};

CompiledNode make_compiled_node(Semiring s, size_t atoms) {
  CompiledNode d;
  d.atoms = atoms;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> p(0.05, 0.95);
  for (size_t i = 0; i < atoms; ++i) {
    const double q = p(rng);
    const bool logs = s == Semiring::LogProb;
    d.factors.push_back(Vector{logs ? std::log(q) : q});
    d.factors.push_back(Vector{logs ? std::log(1.0 - q) : 1.0 - q});
  }
  for (const Vector& v : d.factors) {
    d.views.push_back(v.span());
    d.flat_values.push_back(v[0]);
  }
  for (uint32_t mask = 1; mask < (1u << atoms); ++mask) {
    std::vector<uint32_t> row;
    for (uint32_t i = 0; i < atoms; ++i) row.push_back(2 * i + ((mask >> i) & 1u ? 0 : 1));
    d.flat_rows.insert(d.flat_rows.end(), row.begin(), row.end());
    d.rows.push_back(std::move(row));
  }
  return d;
}

// The larger of the running a and the new b; a NaN a yields b.
inline double plain_larger(double a, double b) { return std::isnan(a) || b > a ? b : a; }

double plain_log_sum_exp(const CompiledNode& d) {
  const size_t n = d.atoms;
  const size_t rows = d.rows.size();
  const uint32_t* idx = d.flat_rows.data();
  const double* val = d.flat_values.data();
  double m = kNegInf, t = 0.0;
  for (size_t r = 0; r < rows; ++r) {
    double acc = 0.0;
    for (size_t k = 0; k < n; ++k) acc += val[idx[r * n + k]];
    const double next = plain_larger(m, acc);
    const double c = m == kNegInf ? 0.0 : std::exp(m - next);
    m = next;
    t *= c;
    if (next != kNegInf && !std::isnan(next)) t += std::exp(acc - next);
  }
  return m + std::log(t);
}

double plain_fuzzy(const CompiledNode& d) {
  const size_t n = d.atoms;
  const size_t rows = d.rows.size();
  const uint32_t* idx = d.flat_rows.data();
  const double* val = d.flat_values.data();
  double sum = 0.0;
  for (size_t r = 0; r < rows; ++r) {
    double acc = 1.0;
    for (size_t k = 0; k < n; ++k) {
      const double x = val[idx[r * n + k]];
      acc = std::isnan(acc) || x < acc ? x : acc;
    }
    sum = plain_larger(sum, acc);
  }
  return sum;
}

void bench_compiled_node() {
  std::printf("compiled-shape node: evaluate_rows against a plain loop, value_size 1\n");
  std::printf("  %-9s %6s %8s %11s %11s %7s %s\n", "semiring", "atoms", "rows", "engine ns/row",
              "plain ns/row", "ratio", "(target <= 1.25)");
  for (Semiring s : {Semiring::LogProb, Semiring::Fuzzy}) {
    for (size_t atoms : {size_t{12}, size_t{16}}) {
      const CompiledNode d = make_compiled_node(s, atoms);
      auto engine = [&] {
        Vector v = with_semiring(s, [&](auto tag) {
          return evaluate_rows<decltype(tag)::value>(1, d.rows, d.views);
        });
        sink = sink + v[0];
      };
      auto plain = [&] { sink = sink + (s == Semiring::LogProb ? plain_log_sum_exp(d) : plain_fuzzy(d)); };
      const auto [t_engine, t_plain] = side_by_side(engine, plain);
      const double rows = static_cast<double>(d.rows.size());
      std::printf("  %-9s %6zu %8zu %13.2f %11.2f %7.2f %s\n", semiring_name(s), atoms,
                  d.rows.size(), t_engine * 1e9 / rows, t_plain * 1e9 / rows, t_engine / t_plain,
                  t_engine / t_plain <= 1.25 ? "met" : "NOT met");
    }
  }
}

// ---- small-node layer -------------------------------------------------------

void bench_small_node_layer() {
  const uint32_t leaves = 200, nodes = 1000, rows = 15, per_row = 4;
  ReactiveCircuit c = ReactiveCircuit::create(1);
  std::mt19937 rng(13);
  std::uniform_real_distribution<double> p(0.05, 0.95);
  std::uniform_int_distribution<uint32_t> pick(0, leaves - 1);
  for (uint32_t i = 0; i < leaves; ++i) {
    c.push_leaf(Leaf::create(Vector{std::log(p(rng))}, 0.0, "l" + std::to_string(i), i));
  }
  for (uint32_t n = 0; n < nodes; ++n) {
    SumProduct sp;
    for (uint32_t r = 0; r < rows; ++r) {
      std::vector<uint32_t> row;
      while (row.size() < per_row) {
        const uint32_t l = pick(rng);
        if (std::find(row.begin(), row.end(), l) == row.end()) row.push_back(l);
      }
      sp.push_back(std::move(row));
    }
    (void)c.add_sum_product(sp, "t" + std::to_string(n));
  }
  auto full_update = [&] {
    c.invalidate_all();
    Result<TargetValues> r = c.update(Semiring::LogProb);
    sink = sink + static_cast<double>(r->size());
  };
  auto one_core = [&] {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    full_update();
  };
  full_update();
  const auto [t_all, t_one] = side_by_side(full_update, one_core, 0.3);
  const size_t cores = fork_join_concurrency();
  std::printf("small-node layer: full update of %u nodes (%u rows x %u factors), LogProb\n", nodes,
              rows, per_row);
  std::printf("  one core %.3f ms, %zu cores %.3f ms, speed-up %.2f (target >= 4 on 8 cores) %s\n",
              t_one * 1e3, cores, t_all * 1e3, t_one / t_all,
              cores < 8 ? "(fewer than 8 cores)" : (t_one / t_all >= 4.0 ? "met" : "NOT met"));

  // What the cores left free by other processes allow right now: the same
  // number of items of evenly split arithmetic, on the same pool, with no
  // update around it.
  std::vector<double> out(nodes);
  auto items = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      double x = static_cast<double>(i);
      for (int k = 0; k < 100; ++k) x = std::sqrt(x + k);
      out[i] = x;
    }
  };
  auto arithmetic_all = [&] {
    parallel_slices(nodes, nodes / (4 * cores), items);
    sink = sink + out[0];
  };
  auto arithmetic_one = [&] {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    arithmetic_all();
  };
  const auto [a_all, a_one] = side_by_side(arithmetic_all, arithmetic_one, 0.3);
  std::printf("  for scale: %u items of plain arithmetic on the same pool, speed-up %.2f\n", nodes,
              a_one / a_all);
}

}  // namespace
}  // namespace tavix

int main() {
  tavix::bench_compiled_node();
  tavix::bench_small_node_layer();
  return 0;
}
