// How close node evaluation and layer updates run to the machine, each
// printed as a ratio of two runs measured side by side, next to its target:
//   compiled-shape node - evaluate_rows on 2^n - 1 rows of n factors (every
//                         model of n atoms but one, as the compiler builds
//                         them), one batch slot and eight, against a plain
//                         loop doing the same arithmetic in the same order on
//                         flat arrays (and giving the same bits);
//   small-node layer    - a full update of 1,000 small target nodes in one
//                         layer on every core against one core.
// Rounds of the two sides alternate, and each side keeps its best round, so
// that load from other processes hits both alike.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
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
// Each factor has `width` entries: one probability per batch slot, or under
// ProbGradient the probability and the derivatives by the first atoms.
struct CompiledNode {
  Semiring semiring = Semiring::LogProb;
  size_t atoms = 0;
  size_t width = 1;
  Rows rows;
  std::vector<Vector> factors;
  std::vector<std::span<const double>> views;
  std::vector<uint32_t> flat_rows;  // row r is [r * atoms, (r + 1) * atoms)
  std::vector<double> flat_values;  // factor f's entries at [f * width, (f + 1) * width)
};

CompiledNode make_compiled_node(Semiring s, size_t atoms, size_t width) {
  CompiledNode d;
  d.semiring = s;
  d.atoms = atoms;
  d.width = width;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> p(0.05, 0.95);
  for (size_t i = 0; i < atoms; ++i) {
    Vector holds(width), fails(width);
    for (size_t k = 0; k < width; ++k) {
      if (s == Semiring::ProbGradient && k > 0) {
        holds.mutable_data()[k] = k == i + 1 ? 1.0 : 0.0;
        fails.mutable_data()[k] = k == i + 1 ? -1.0 : 0.0;
        continue;
      }
      const double q = p(rng);
      const bool logs = s == Semiring::LogProb;
      holds.mutable_data()[k] = logs ? std::log(q) : q;
      fails.mutable_data()[k] = logs ? std::log(1.0 - q) : 1.0 - q;
    }
    d.factors.push_back(holds);
    d.factors.push_back(fails);
  }
  for (const Vector& v : d.factors) {
    d.views.push_back(v.span());
    d.flat_values.insert(d.flat_values.end(), v.data(), v.data() + v.size());
  }
  for (uint32_t mask = 1; mask < (1u << atoms); ++mask) {
    std::vector<uint32_t> row;
    for (uint32_t i = 0; i < atoms; ++i) row.push_back(2 * i + ((mask >> i) & 1u ? 0 : 1));
    d.flat_rows.insert(d.flat_rows.end(), row.begin(), row.end());
    d.rows.push_back(std::move(row));
  }
  return d;
}

// The plain loops: each row's product per batch slot into acc, then the sum
// per slot, written out on flat arrays. Slots are at most kMaxWidth.
constexpr size_t kMaxWidth = 16;

template <size_t Slots>
void plain_log_sum_exp(const CompiledNode& d, double* out) {
  const size_t n = d.atoms, w = Slots ? Slots : d.width, rows = d.rows.size();
  const uint32_t* idx = d.flat_rows.data();
  const double* val = d.flat_values.data();
  double m[kMaxWidth], t[kMaxWidth], acc[kMaxWidth];
  for (size_t i = 0; i < w; ++i) m[i] = kNegInf, t[i] = 0.0;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t i = 0; i < w; ++i) acc[i] = 0.0;
    for (size_t k = 0; k < n; ++k) {
      const double* x = val + idx[r * n + k] * w;
      for (size_t i = 0; i < w; ++i) acc[i] += x[i];
    }
    for (size_t i = 0; i < w; ++i) {
      // The running maximum is never NaN: a NaN row does not replace it.
      const double next = acc[i] > m[i] ? acc[i] : m[i];
      const double c = m[i] == kNegInf ? 0.0 : std::exp(m[i] - next);
      m[i] = next;
      t[i] *= c;
      if (next != kNegInf) t[i] += std::exp(acc[i] - next);
    }
  }
  for (size_t i = 0; i < w; ++i) out[i] = m[i] + std::log(t[i]);
}

template <size_t Slots>
void plain_fuzzy(const CompiledNode& d, double* out) {
  const size_t n = d.atoms, w = Slots ? Slots : d.width, rows = d.rows.size();
  const uint32_t* idx = d.flat_rows.data();
  const double* val = d.flat_values.data();
  double sum[kMaxWidth], acc[kMaxWidth];
  for (size_t i = 0; i < w; ++i) sum[i] = 0.0;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t i = 0; i < w; ++i) acc[i] = 1.0;
    for (size_t k = 0; k < n; ++k) {
      const double* x = val + idx[r * n + k] * w;
      // Ties keep the accumulator, which is never NaN: a NaN x never wins.
      for (size_t i = 0; i < w; ++i) acc[i] = x[i] < acc[i] ? x[i] : acc[i];
    }
    for (size_t i = 0; i < w; ++i) sum[i] = acc[i] > sum[i] ? acc[i] : sum[i];
  }
  for (size_t i = 0; i < w; ++i) out[i] = sum[i];
}

template <size_t Slots>
void plain_prob_gradient(const CompiledNode& d, double* out) {
  const size_t n = d.atoms, w = Slots ? Slots : d.width, rows = d.rows.size();
  const uint32_t* idx = d.flat_rows.data();
  const double* val = d.flat_values.data();
  double sum[kMaxWidth], acc[kMaxWidth];
  for (size_t i = 0; i < w; ++i) sum[i] = 0.0;
  for (size_t r = 0; r < rows; ++r) {
    acc[0] = 1.0;
    for (size_t i = 1; i < w; ++i) acc[i] = 0.0;
    for (size_t k = 0; k < n; ++k) {
      const double* x = val + idx[r * n + k] * w;
      const double a0 = acc[0];
      for (size_t i = 1; i < w; ++i) acc[i] = acc[i] * x[0] + x[i] * a0;
      acc[0] = a0 * x[0];
    }
    for (size_t i = 0; i < w; ++i) sum[i] += acc[i];
  }
  for (size_t i = 0; i < w; ++i) out[i] = sum[i];
}

// One slot is written as a scalar loop (Slots = 1); more slots as a loop
// over the slot count known at run time (Slots = 0), as the engine has it.
template <size_t Slots>
void plain_evaluate(const CompiledNode& d, double* out) {
  if (d.semiring == Semiring::LogProb) return plain_log_sum_exp<Slots>(d, out);
  if (d.semiring == Semiring::Fuzzy) return plain_fuzzy<Slots>(d, out);
  return plain_prob_gradient<Slots>(d, out);
}

void plain_evaluate(const CompiledNode& d, double* out) {
  if (d.width == 1) return plain_evaluate<1>(d, out);
  plain_evaluate<0>(d, out);
}

bool same_bits(const Vector& got, const double* want) {
  return std::memcmp(got.data(), want, got.size() * sizeof(double)) == 0;
}

void bench_compiled_node() {
  std::printf("compiled-shape node: evaluate_rows against a plain loop\n");
  std::printf("  %-12s %5s %6s %8s %13s %12s %6s %s\n", "semiring", "slots", "atoms", "rows",
              "engine ns/row", "plain ns/row", "ratio", "(target <= 1.25)");
  struct Case {
    Semiring semiring;
    size_t width;
  };
  const Case cases[] = {{Semiring::LogProb, 1},
                        {Semiring::Fuzzy, 1},
                        {Semiring::LogProb, 8},
                        {Semiring::Fuzzy, 8},
                        {Semiring::ProbGradient, 8}};
  for (const Case& c : cases) {
    for (size_t atoms : {size_t{12}, size_t{16}}) {
      const CompiledNode d = make_compiled_node(c.semiring, atoms, c.width);
      double plain_out[kMaxWidth];
      auto engine = [&] {
        Vector v = with_semiring(c.semiring, [&](auto tag) {
          return evaluate_rows<decltype(tag)::value>(d.width, d.rows, d.views);
        });
        sink = sink + v[0];
      };
      auto plain = [&] {
        plain_evaluate(d, plain_out);
        sink = sink + plain_out[0];
      };
      const auto [t_engine, t_plain] = side_by_side(engine, plain);
      const Vector check = with_semiring(c.semiring, [&](auto tag) {
        return evaluate_rows<decltype(tag)::value>(d.width, d.rows, d.views);
      });
      plain_evaluate(d, plain_out);
      const double rows = static_cast<double>(d.rows.size());
      const double ratio = t_engine / t_plain;
      std::printf("  %-12s %5zu %6zu %8zu %13.2f %12.2f %6.2f %s%s\n", semiring_name(c.semiring),
                  d.width, atoms, d.rows.size(), t_engine * 1e9 / rows, t_plain * 1e9 / rows, ratio,
                  ratio <= 1.25 ? "met" : "NOT met",
                  same_bits(check, plain_out) ? "" : " (results DIFFER)");
    }
  }
}

// ---- small-node layer -------------------------------------------------------

// Best seconds per call of f on every core and on one, rounds alternating.
// The pool is held to one thread for a whole round: changing its limit
// costs more than a small update, so a limit set around each call would
// time the change, not the work.
template <typename F>
std::pair<double, double> all_cores_and_one(F& f) {
  double best_all = std::numeric_limits<double>::infinity();
  double best_one = best_all;
  for (int r = 0; r < 5; ++r) {
    best_all = std::min(best_all, round_per_call(f, 0.3));
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    best_one = std::min(best_one, round_per_call(f, 0.3));
  }
  return {best_all, best_one};
}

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
    (void)c.add_sum_product(std::move(sp), "t" + std::to_string(n));
  }
  auto full_update = [&] {
    c.invalidate_all();
    Result<TargetValues> r = c.update(Semiring::LogProb);
    sink = sink + static_cast<double>(r->size());
  };
  full_update();
  const auto [t_all, t_one] = all_cores_and_one(full_update);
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
    parallel_slices_alongside(nodes, nodes / (4 * cores), items, [] {});
    sink = sink + out[0];
  };
  const auto [a_all, a_one] = all_cores_and_one(arithmetic_all);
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
