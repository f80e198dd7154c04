// The compile's own steps against clingo's search, for models of n independent
// sources that one target uses (2^n stable models). clingo's search is a bare
// enumeration of the same program's models through the C API, fetching each
// model's symbols and nothing more; a whole compile runs beside it, their
// runs alternating. Everything but the search is the compile's own:
// parsing, the program text, turning models into clauses and rows, leaves
// and listener threads.
#include <clingo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "bench_support.h"
#include "language/asp.h"
#include "language/asp_program.h"
#include "language/matching.h"
#include "language/tavix.h"
#include "support/fatal_error.h"

namespace {

using Clock = std::chrono::steady_clock;

using tavix_bench::all_choices_model;

std::string program_of(const std::string& model) {
  std::vector<tavix::SourceRecord> sources, targets;
  std::vector<tavix::CategoricalSourceRecord> categorical;
  std::vector<tavix::RuleRecord> rules;
  for (const std::string& statement : tavix::model_statements(model)) {
    if (auto s = tavix::source_parse(statement)) {
      sources.push_back(std::move(*s));
    } else if (auto t = tavix::target_parse(statement)) {
      targets.push_back(std::move(*t));
    } else if (auto r = tavix::rule_parse(statement)) {
      rules.push_back(std::move(*r));
    }
  }
  return tavix::asp_program_text(sources, categorical, rules, targets.front(), {});
}

void check(bool ok, const char* call) {
  if (!ok) tavix::fatal(std::string("bench: ") + call + " failed: " + clingo_error_message());
}

// clingo alone: ground, then enumerate every model and fetch its true and
// false atoms, as the compile asks for them. Returns the model count.
size_t bare_search(const std::string& program) {
  const char* const arguments[] = {"--models=0"};
  clingo_control_t* control = nullptr;
  check(clingo_control_new(arguments, 1, nullptr, nullptr, 0, &control), "clingo_control_new");
  check(clingo_control_add(control, "base", nullptr, 0, program.c_str()), "clingo_control_add");
  const clingo_part_t parts[] = {{"base", nullptr, 0}};
  check(clingo_control_ground(control, parts, 1, nullptr, nullptr), "clingo_control_ground");
  clingo_solve_handle_t* handle = nullptr;
  check(clingo_control_solve(control, clingo_solve_mode_yield, nullptr, 0, nullptr, nullptr, &handle),
        "clingo_control_solve");
  size_t models = 0;
  std::vector<clingo_symbol_t> symbols;
  while (true) {
    check(clingo_solve_handle_resume(handle), "clingo_solve_handle_resume");
    const clingo_model_t* model = nullptr;
    check(clingo_solve_handle_model(handle, &model), "clingo_solve_handle_model");
    if (model == nullptr) break;
    for (clingo_show_type_bitset_t show : {clingo_show_type_bitset_t{4}, clingo_show_type_bitset_t{63}}) {
      size_t size = 0;
      check(clingo_model_symbols_size(model, show, &size), "clingo_model_symbols_size");
      symbols.resize(size);
      check(clingo_model_symbols(model, show, symbols.data(), size), "clingo_model_symbols");
    }
    ++models;
  }
  check(clingo_solve_handle_close(handle), "clingo_solve_handle_close");
  clingo_control_free(control);
  return models;
}

double seconds_of(auto&& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  std::printf("compile against clingo's search (best of alternating runs)\n");
  std::printf("  %3s %8s %11s %11s %11s %9s %s\n", "n", "models", "search ms", "solve ms",
              "compile ms", "own/srch", "(target <= 0.5)");
  for (int n : {14, 18}) {
    const std::string model = all_choices_model(n);
    const std::string program = program_of(model);
    const int rounds = n >= 18 ? 2 : 5;
    double search = std::numeric_limits<double>::infinity(), solve = search, compile = search;
    size_t models = 0;
    for (int r = 0; r < rounds; ++r) {
      search = std::min(search, seconds_of([&] { models = bare_search(program); }));
      solve = std::min(solve, seconds_of([&] { (void)tavix::solve_asp(program, false); }));
      compile = std::min(compile, seconds_of([&] {
        tavix::TavixRuntime runtime =
            tavix::compile_for_semiring(tavix::Semiring::LogProb, model, 1, false);
      }));
    }
    const double own = (compile - search) / search;
    std::printf("  %3d %8zu %11.1f %11.1f %11.1f %9.2f %s\n", n, models, search * 1e3,
                solve * 1e3, compile * 1e3, own, own <= 0.5 ? "met" : "NOT met");
  }
  std::printf("  solve: solve_asp alone (search plus clauses of literal texts); own/srch: "
              "(compile - search) / search.\n");
  return 0;
}
