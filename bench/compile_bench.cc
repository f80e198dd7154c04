// Where a compile spends its time: parsing, ASP text, clingo, and the DNF
// plus circuit hookup, for models of n independent sources that one target
// uses (2^n stable models). Prints the split and the ratio of the compile's
// own steps to clingo's, measured side by side in one run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "channels/manager.h"
#include "circuit/reactive.h"
#include "language/asp.h"
#include "language/asp_program.h"
#include "language/matching.h"
#include "language/tavix.h"

namespace {

using Clock = std::chrono::steady_clock;

using tavix_bench::all_choices_model;

// Median wall time in milliseconds of `reps` runs.
double median_ms(int reps, const std::function<void()>& body) {
  std::vector<double> times;
  for (int r = 0; r < reps; ++r) {
    auto start = Clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct Parsed {
  std::vector<tavix::SourceRecord> sources;
  std::vector<tavix::CategoricalSourceRecord> categorical;
  std::vector<tavix::SourceRecord> targets;
  std::vector<tavix::RuleRecord> rules;
};

Parsed parse(const std::string& model) {
  Parsed parsed;
  for (const std::string& statement : tavix::model_statements(model)) {
    if (auto c = tavix::categorical_source_parse(statement)) {
      parsed.categorical.push_back(std::move(*c));
    } else if (auto s = tavix::source_parse(statement)) {
      parsed.sources.push_back(std::move(*s));
    } else if (auto t = tavix::target_parse(statement)) {
      parsed.targets.push_back(std::move(*t));
    } else if (auto r = tavix::rule_parse(statement)) {
      parsed.rules.push_back(std::move(*r));
    }
  }
  return parsed;
}

}  // namespace

int main() {
  std::printf("%4s %8s %10s %10s %10s %12s %12s %10s %8s\n", "n", "models", "parse ms",
              "asp ms", "clingo ms", "dnf+circ ms", "leaves+thr ms", "total ms", "own/clg");
  for (int n : {6, 10, 14}) {
    const std::string model = all_choices_model(n);
    const int reps = n >= 14 ? 5 : 15;
    const tavix::TextMap<std::vector<tavix::ComparisonChannel>> no_comparisons;

    Parsed parsed = parse(model);
    double parse_ms = median_ms(reps, [&] { parse(model); });
    std::string program;
    double asp_ms = median_ms(reps, [&] {
      program = tavix::asp_program_text(parsed.sources, parsed.categorical, parsed.rules,
                                        parsed.targets.front(), no_comparisons);
    });
    tavix::Dnf dnf;
    double clingo_ms = median_ms(reps, [&] { dnf = tavix::solve_asp(program, false); });

    // The hookup on a circuit that holds the model's leaves.
    std::vector<std::string> names;
    for (const auto& source : parsed.sources) {
      names.push_back(source.atom);
      names.push_back("-" + source.atom);
    }
    double hookup_ms = median_ms(reps, [&] {
      tavix::Dnf clauses = dnf;
      tavix::dnf_remove_atom(clauses, "t");
      tavix::SumProduct sum_product = tavix::build_sum_product(names, clauses);
      tavix::ReactiveCircuit circuit = tavix::ReactiveCircuit::create(1);
      for (uint32_t i = 0; i < names.size(); ++i) {
        circuit.push_leaf(tavix::Leaf::create(tavix::Vector{0.0}, 0.0, names[i], i));
      }
      (void)circuit.add_sum_product(std::move(sum_product), "/t");
    });

    double total_ms = median_ms(reps, [&] {
      tavix::TavixRuntime runtime =
          tavix::compile_for_semiring(tavix::Semiring::LogProb, model, 1, false);
    });
    double own_ms = total_ms - clingo_ms;
    // What the split does not hold: leaf registration, listener thread
    // starts and the release of the runtime.
    double setup_ms = own_ms - parse_ms - asp_ms - hookup_ms;
    std::printf("%4d %8zu %10.3f %10.3f %10.3f %12.3f %12.3f %10.3f %8.2f\n", n, dnf.size(),
                parse_ms, asp_ms, clingo_ms, hookup_ms, setup_ms, total_ms, own_ms / clingo_ms);
  }
  std::printf("own/clg: (total - clingo) / clingo; target: at most 1.\n");
  std::printf("leaves+thr: total - the four measured steps (one listener thread per source).\n");
  return 0;
}
