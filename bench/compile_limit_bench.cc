// The compile's own steps against clingo's search, for models of n independent
// sources that one target uses (2^n stable models). clingo's search is a bare
// enumeration of the same program's models through the C API, fetching each
// model's symbols and nothing more; a whole compile runs beside it, their
// runs alternating. Everything but the search is the compile's own:
// parsing, the program text, turning models into clauses and rows, leaves
// and listener threads.
//
// Each clause keeps only the literals that can name a leaf, in a vector of its
// own that becomes its row in place and that the circuit takes over; the
// solve into those clauses and the rows' entry into a circuit are timed apart
// beside the whole compile.
//
// Memory is measured in a child process per size: the peak resident size a
// compile adds, against the heap the finished runtime keeps (its circuit).
// A process's first compile also pages in the code it runs; that fixed part
// is measured apart, by a two-model compile before the measured one.
#include <clingo.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "language/asp.h"
#include "channels/manager.h"
#include "circuit/reactive.h"
#include "language/asp_program.h"
#include "language/dnf.h"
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

void require(bool ok, const char* call) {
  if (!ok) tavix::fatal(std::string("bench: ") + call + " was refused");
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

// The resident size of this process now, in bytes.
size_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The peak resident size of this process since the last reset_peak_resident,
// in bytes.
size_t peak_resident_bytes() {
  size_t peak_kb = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, "VmHWM: %zu kB", &peak_kb) == 1) break;
    }
    std::fclose(f);
  }
  return peak_kb * 1024;
}

// Starts the peak over from the resident size now. A forked child inherits
// its parent's peak, which the timing rounds before it have driven up, so
// without this the child's peak would be the parent's.
void reset_peak_resident() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr || std::fputs("5", f) < 0 || std::fclose(f) != 0) {
    tavix::fatal("bench: the peak resident size cannot be reset");
  }
}

size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

struct Memory {
  double first_mb = 0;    // resident size a first, two-model compile adds
  double peak_mb = 0;     // peak resident size added by the compile after it
  double circuit_mb = 0;  // heap the finished runtime keeps
};

// The peak resident size that `model`'s compile adds to the resident size
// before it, in MB; `circuit_mb`, when given, receives the heap the finished
// runtime keeps.
double compile_peak_mb(const std::string& model, double* circuit_mb) {
  malloc_trim(0);
  reset_peak_resident();
  const size_t resident_before = resident_bytes();
  const size_t heap_before = heap_in_use();
  tavix::TavixRuntime runtime =
      tavix::compile_for_semiring(tavix::Semiring::LogProb, model, 1, false);
  const double peak =
      static_cast<double>(peak_resident_bytes()) - static_cast<double>(resident_before);
  if (circuit_mb != nullptr) {
    *circuit_mb = static_cast<double>(heap_in_use() - heap_before) / 1e6;
  }
  return peak / 1e6;
}

// A circuit with one leaf per name, for rows to enter.
tavix::ReactiveCircuit circuit_with_leaves(const std::vector<std::string>& names) {
  tavix::ReactiveCircuit circuit = tavix::ReactiveCircuit::create(1);
  for (const std::string& name : names) {
    require(static_cast<bool>(circuit.add_leaf(tavix::Semiring::LogProb, tavix::Vector{0.5}, 0.0,
                                               name)),
            "add_leaf");
  }
  return circuit;
}

// Runs the compiles in a child process, which reports its figures through a
// pipe. The first compile of a process pages in the code it runs (clingo's
// above all) and sets up what lives as long as the process; a two-model
// compile takes that first, so that the compile of `model` adds only its own
// data.
Memory compile_memory(const std::string& model) {
  int fds[2];
  if (pipe(fds) != 0) tavix::fatal("bench: pipe failed");
  const pid_t child = fork();
  if (child < 0) tavix::fatal("bench: fork failed");
  if (child == 0) {
    close(fds[0]);
    Memory memory;
    memory.first_mb = compile_peak_mb(all_choices_model(1), nullptr);
    memory.peak_mb = compile_peak_mb(model, &memory.circuit_mb);
    if (write(fds[1], &memory, sizeof memory) != static_cast<ssize_t>(sizeof memory)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Memory memory;
  if (read(fds[0], &memory, sizeof memory) != static_cast<ssize_t>(sizeof memory)) {
    tavix::fatal("bench: the memory child reported nothing");
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return memory;
}

}  // namespace

int main() {
  std::printf("compile against clingo's search (best of alternating runs)\n");
  std::printf("  %3s %8s %9s %9s %9s %9s %9s %s\n", "n", "models", "search ms", "cls ms",
              "rows ms", "compile", "own", "(target <= 0.5)");
  std::vector<std::pair<int, std::string>> models_by_size;
  for (int n : {14, 18}) {
    const std::string model = all_choices_model(n);
    models_by_size.emplace_back(n, model);
    const std::string program = program_of(model);
    const int rounds = n >= 18 ? 3 : 5;
    const double inf = std::numeric_limits<double>::infinity();
    double search = inf, clause_solve = inf, clause_rows = inf, compile = inf;
    size_t models = 0;
    std::vector<std::string> leaf_names;
    {
      tavix::TavixRuntime runtime =
          tavix::compile_for_semiring(tavix::Semiring::LogProb, model, 1, false);
      leaf_names = tavix::manager_leaf_names(runtime.channel_manager.shared_circuit);
    }
    const tavix::LiteralFilter not_target = [](std::string_view literal) {
      return tavix::dnf_literal_atom(literal) != "t";
    };
    for (int r = 0; r < rounds; ++r) {
      search = std::min(search, seconds_of([&] { models = bare_search(program); }));
      {
        tavix::NumberedClauses clauses;
        tavix::ReactiveCircuit circuit = circuit_with_leaves(leaf_names);
        clause_solve = std::min(clause_solve, seconds_of([&] {
          clauses = tavix::solve_asp_clauses(program, false, not_target);
        }));
        clause_rows = std::min(clause_rows, seconds_of([&] {
          tavix::SumProduct rows = tavix::build_sum_product(leaf_names, std::move(clauses));
          require(static_cast<bool>(circuit.add_sum_product(std::move(rows), "/t")),
                  "add_sum_product");
        }));
      }
      compile = std::min(compile, seconds_of([&] {
        tavix::TavixRuntime runtime =
            tavix::compile_for_semiring(tavix::Semiring::LogProb, model, 1, false);
      }));
    }
    const double own = (compile - search) / search;
    std::printf("  %3d %8zu %9.1f %9.1f %9.1f %9.1f %9.2f %s\n", n, models, search * 1e3,
                clause_solve * 1e3, clause_rows * 1e3, compile * 1e3, own,
                own <= 0.5 ? "met" : "NOT met");
  }
  std::printf("  cls: the solve into one vector per clause holding only the literals that are\n"
              "  no target; rows: the rows built from them in place and their entry into a\n"
              "  circuit; own: (compile - search) / search.\n");
  std::printf("peak memory of a compile (child process per size)\n");
  std::printf("  %3s %9s %9s %11s %8s %9s %s\n", "n", "first MB", "peak MB", "circuit MB", "ratio",
              "cold", "(target <= 2)");
  for (const auto& [n, model] : models_by_size) {
    const Memory memory = compile_memory(model);
    const double ratio = memory.peak_mb / memory.circuit_mb;
    const double cold = (memory.first_mb + memory.peak_mb) / memory.circuit_mb;
    std::printf("  %3d %9.1f %9.1f %11.1f %8.2f %9.2f %s\n", n, memory.first_mb, memory.peak_mb,
                memory.circuit_mb, ratio, cold, ratio <= 2.0 ? "met" : "NOT met");
  }
  std::printf("  first: resident size a two-model compile adds as a process's first, mostly\n"
              "  code paged in once per process; peak: maximum resident size the compile adds\n"
              "  after it; circuit: heap the finished runtime keeps; ratio: peak / circuit;\n"
              "  cold: (first + peak) / circuit, as for a process's first compile.\n");
  return 0;
}
