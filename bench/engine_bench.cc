// Engine benchmarks, each printed as a ratio of two runs measured side by side:
//   node evaluation  - ns per factor entry, engine against a plain loop doing
//                      the same arithmetic on the same data;
//   parallel layer   - a layer of 64 independent nodes on all cores against one;
//   reactivity       - an update after one leaf change against a full update.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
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

// Each benchmark adds a result from every timed call into this volatile sink, so the compiler
// cannot drop the work as unused.
double volatile sink = 0.0;

using tavix_bench::time_per_call;

// ---- node evaluation ------------------------------------------------------

struct NodeData {
  // Entries per vector: 1 for a scalar or 256 in the wide runs.
  size_t width;
  Rows rows;
  std::vector<Vector> factors;
  // One span per factor, taken only once every factor is in place, so each row index `f` reads
  // factor `f` directly.
  std::vector<std::span<const double>> views;
  // Example: 64 rows of 8 distinct factors at width 256 give 64 * 8 * 256 = 131072 entries, the
  // divisor for the ns-per-entry figures.
  size_t factor_entries = 0;  // sum over rows of factors in the row, times width
};

// Uses a fixed seed, so every run and both contenders see the same data. Each value is drawn from
// (0.05, 0.95) and put into the semiring's own form.
NodeData make_node(Semiring s, size_t width, size_t row_count, size_t per_row, size_t factor_count) {
  NodeData d;
  d.width = width;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> p(0.05, 0.95);
  for (size_t f = 0; f < factor_count; ++f) {
    Vector v(width);
    double* out = v.mutable_data();
    for (size_t i = 0; i < width; ++i) {
      double x = p(rng);
      if (s == Semiring::LogProb || s == Semiring::MaxProduct) x = std::log(x);
      if (s == Semiring::Boolean) x = x > 0.2 ? 1.0 : 0.0;
      // ProbGradient keeps the probability at index 0 and a one-hot gradient after it: factor `f`
      // has gradient 1 at index f + 1 and 0 elsewhere.
      if (s == Semiring::ProbGradient && i > 0) x = (i == f + 1) ? 1.0 : 0.0;
      out[i] = x;
    }
    d.factors.push_back(v);
  }
  for (const Vector& v : d.factors) d.views.push_back(v.span());
  for (size_t r = 0; r < row_count; ++r) {
    std::vector<uint32_t> row;
    // Row r takes factors (3r + 5k) mod factor_count. For example, with 300 factors, row 2 takes
    // 6, 11, ..., 41. Sorting and deduplicating only matter when the indices wrap onto each other.
    for (size_t k = 0; k < per_row; ++k) row.push_back(static_cast<uint32_t>((r * 3 + k * 5) % factor_count));
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
    d.factor_entries += row.size() * width;
    d.rows.push_back(std::move(row));
  }
  return d;
}

// The same arithmetic written as plain loops over preallocated buffers.
struct PlainLoop {
  // Buffers are kept across calls so that the timed loop does not allocate.
  std::vector<double> acc, sum, scaled;
  void operator()(Semiring s, const NodeData& d) {
    const size_t w = d.width;
    acc.assign(w, 0.0);
    const double ninf = -std::numeric_limits<double>::infinity();
    // The sum's identity is log 0 = -inf in the log semirings and 0 in the others.
    sum.assign(w, (s == Semiring::LogProb || s == Semiring::MaxProduct) ? ninf : 0.0);
    scaled.assign(w, 0.0);
    for (const auto& row : d.rows) {
      switch (s) {
        case Semiring::LogProb:
        case Semiring::MaxProduct:
          std::fill(acc.begin(), acc.end(), 0.0);
          for (uint32_t f : row) {
            const double* x = d.views[f].data();
            for (size_t i = 0; i < w; ++i) acc[i] += x[i];
          }
          if (s == Semiring::MaxProduct) {
            for (size_t i = 0; i < w; ++i) sum[i] = std::isnan(sum[i]) || acc[i] > sum[i] ? acc[i] : sum[i];
          } else {
            for (size_t i = 0; i < w; ++i) {
              // Running log-sum-exp: `sum` holds the largest row value m so far, and `scaled`
              // holds the sum of exp(row - m). When m rises, the old terms are rescaled by exp(old
              // m - new m). For rows log 0.5 then log 0.25: scaled = 1, then 1 + 0.5 = 1.5. The
              // final value is log 0.5 + log 1.5 = log 0.75.
              double m = std::isnan(sum[i]) || acc[i] > sum[i] ? acc[i] : sum[i];
              // While sum is still -inf there are no earlier terms to keep, so c is 0 rather than
              // exp(NaN).
              double c = sum[i] == ninf ? 0.0 : std::exp(sum[i] - m);
              sum[i] = m;
              scaled[i] *= c;
              if (m != ninf && !std::isnan(m)) scaled[i] += std::exp(acc[i] - m);
            }
          }
          break;
        case Semiring::Fuzzy:
        case Semiring::Boolean:
          std::fill(acc.begin(), acc.end(), 1.0);
          for (uint32_t f : row) {
            const double* x = d.views[f].data();
            if (s == Semiring::Fuzzy) {
              // Fuzzy multiplies by taking the minimum and adds by taking the maximum. Boolean
              // multiplies 0/1 values and takes the maximum as its "or".
              for (size_t i = 0; i < w; ++i) acc[i] = std::isnan(acc[i]) || x[i] < acc[i] ? x[i] : acc[i];
            } else {
              for (size_t i = 0; i < w; ++i) acc[i] *= x[i];
            }
          }
          for (size_t i = 0; i < w; ++i) sum[i] = std::isnan(sum[i]) || acc[i] > sum[i] ? acc[i] : sum[i];
          break;
        case Semiring::ProbGradient:
          std::fill(acc.begin(), acc.end(), 0.0);
          acc[0] = 1.0;
          for (uint32_t f : row) {
            const double* x = d.views[f].data();
            // acc is a value with its gradient, and each factor applies the product rule: grad =
            // grad * x0 + x_grad * value. The old value must be saved before acc[0] is
            // overwritten.
            const double a0 = acc[0];
            for (size_t i = 1; i < w; ++i) acc[i] = acc[i] * x[0] + x[i] * a0;
            acc[0] = a0 * x[0];
          }
          for (size_t i = 0; i < w; ++i) sum[i] += acc[i];
          break;
      }
    }
    if (s == Semiring::LogProb) {
      for (size_t i = 0; i < w; ++i) sum[i] += std::log(scaled[i]);
    }
    sink = sink + sum[0];
  }
};

void bench_node_evaluation() {
  std::printf("node evaluation: ns per factor entry (64 rows x 8 factors)\n");
  std::printf("  %-13s %6s %10s %10s %7s\n", "semiring", "width", "engine", "plain", "ratio");
  for (Semiring s : {Semiring::LogProb, Semiring::MaxProduct, Semiring::Fuzzy, Semiring::Boolean,
                     Semiring::ProbGradient}) {
    for (size_t width : {size_t{1}, size_t{256}}) {
      NodeData d = make_node(s, width, 64, 8, 300);
      PlainLoop plain;
      // with_semiring turns the runtime semiring into a compile-time tag, so the engine's
      // evaluate_rows runs the matching template instance.
      double t_engine = with_semiring(s, [&](auto tag) {
        return time_per_call([&] {
          Vector v = evaluate_rows<decltype(tag)::value>(width, d.rows, d.views);
          sink = sink + v[0];
        });
      });
      double t_plain = time_per_call([&] { plain(s, d); });
      const double entries = static_cast<double>(d.factor_entries);
      std::printf("  %-13s %6zu %10.3f %10.3f %7.2f\n", semiring_name(s), width,
                  t_engine * 1e9 / entries, t_plain * 1e9 / entries, t_engine / t_plain);
    }
  }
}

// ---- parallel layer --------------------------------------------------------

void bench_parallel_layer() {
  const size_t width = 256;
  ReactiveCircuit c = ReactiveCircuit::create(width);
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> p(0.05, 0.95);
  for (uint32_t i = 0; i < 64; ++i) {
    Vector v(width);
    for (double& x : v.mutable_span()) x = p(rng);
    // The leaves are stored as logs for LogProb.
    c.push_leaf(Leaf::create(map_ln(v), 0.0, "l" + std::to_string(i), i));
  }
  for (uint32_t n = 0; n < 64; ++n) {
    SumProduct sp;
    for (uint32_t r = 0; r < 64; ++r) sp.push_back({(n + r) % 64, (n + 3 * r + 1) % 64, (r * 7) % 64});
    (void)c.add_sum_product(std::move(sp), "t" + std::to_string(n));
  }
  // invalidate_all before each update forces every node to be recomputed, so this times a full
  // layer and not the reactive shortcut.
  auto run = [&] {
    c.invalidate_all();
    Result<TargetValues> r = c.update(Semiring::LogProb);
    sink = sink + static_cast<double>(r->size());
  };
  double t_all = time_per_call(run, 0.5);
  double t_one;
  {
    // Limits TBB to one thread only inside this scope. The limit is lifted when `one` is
    // destroyed.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    t_one = time_per_call(run, 0.5);
  }
  const size_t cores = fork_join_concurrency();
  std::printf("parallel layer: 64 nodes, width 256, LogProb\n");
  std::printf("  one core %.3f ms, %zu cores %.3f ms, speed-up %.2f (target >= %.1f)\n",
              t_one * 1e3, cores, t_all * 1e3, t_one / t_all, cores / 2.0);
}

// ---- reactivity ------------------------------------------------------------

void bench_reactivity() {
  const uint32_t n = 1000;
  ReactiveCircuit c = ReactiveCircuit::create(1);
  for (uint32_t i = 0; i < n; ++i) {
    c.push_leaf(Leaf::create(Vector{std::log(0.5)}, 0.0, "l" + std::to_string(i), i));
  }
  for (uint32_t t = 0; t < n; ++t) {
    (void)c.add_sum_product({{t, (t + 1) % n}, {(t + 7) % n}, {(t + 13) % n, (t + 29) % n}},
                            "target" + std::to_string(t));
  }
  (void)c.update(Semiring::LogProb);
  double t_full = time_per_call([&] {
    // Forces a full recompute each time, the baseline the one-leaf update is compared with.
    c.invalidate_all();
    sink = sink + static_cast<double>(c.update(Semiring::LogProb)->size());
  });
  double flip = 0.0;
  double t_one = time_per_call([&] {
    // Alternates between two values so that every update_leaf is a real change. Leaf 500 is read
    // only by targets 471, 487, 493, 499 and 500, so only those need recomputing.
    flip = flip == 0.3 ? 0.6 : 0.3;
    (void)c.update_leaf(Semiring::LogProb, 500, Vector{flip}, 0.0);
    sink = sink + static_cast<double>(c.update(Semiring::LogProb)->size());
  });
  std::printf("reactivity: 1000 targets over 1000 leaves, LogProb\n");
  std::printf("  full update %.1f us, one leaf change + update %.2f us, %.0f times cheaper (target >= 100)\n",
              t_full * 1e6, t_one * 1e6, t_full / t_one);
}

}  // namespace
}  // namespace tavix

// The three benchmarks run one after another, each printing its own table.
int main() {
  tavix::bench_node_evaluation();
  tavix::bench_parallel_layer();
  tavix::bench_reactivity();
  return 0;
}
