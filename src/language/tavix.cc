#include "language/tavix.h"

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "channels/manager.h"
#include "language/asp.h"
#include "language/asp_program.h"
#include "language/leaf_registration.h"
#include "language/matching.h"
#include "language/parameters.h"
#include "support/stdout_writer.h"
#include "language/source_leaves.h"
#include "support/fatal_error.h"
#include "support/text_map.h"

namespace tavix {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool has_blank(std::string_view text) {
  for (char c : text) {
    if (is_blank(c)) return true;
  }
  return false;
}

void sort_statement(TavixRuntime& runtime, std::string_view statement) {
  if (auto categorical = categorical_source_parse(statement)) {
    runtime.categorical_sources.push_back(std::move(*categorical));
  } else if (auto source = source_parse(statement)) {
    runtime.sources.push_back(std::move(*source));
  } else if (auto target = target_parse(statement)) {
    runtime.target_records.push_back(std::move(*target));
  } else if (auto rule = rule_parse(statement)) {
    runtime.rules.push_back(std::move(*rule));
  }
}

size_t leaf_count(const SharedCircuit& circuit) { return circuit->lock()->leafs().size(); }

// The first leaf of each name, keyed by its solver_atom_text form.
TextMap<uint32_t> leaf_index_map_of(const std::vector<std::string>& leaf_names) {
  TextMap<uint32_t> leaf_index_map;
  leaf_index_map.reserve(leaf_names.size());
  for (size_t i = 0; i < leaf_names.size(); ++i) {
    // emplace keeps the first leaf of a name.
    leaf_index_map.emplace(solver_atom_text(leaf_names[i]), static_cast<uint32_t>(i));
  }
  return leaf_index_map;
}

// The leaf index a literal names, or -1 for none.
int64_t literal_leaf(const TextMap<uint32_t>& leaf_index_map, std::string_view literal) {
  auto found = has_blank(literal) ? leaf_index_map.find(solver_atom_text(literal))
                                  : leaf_index_map.find(literal);
  return found == leaf_index_map.end() ? -1 : static_cast<int64_t>(found->second);
}

TavixRuntime compile_model(Semiring semiring, std::string_view model, size_t value_size,
                           bool verbose) {
  if (carries_derivatives(semiring)) {
    if (value_size != 1) {
      fatal(fmt::format("ProbGradient does not support batching (value_size must be 1, got {})",
                        value_size));
    }
  }
  TavixRuntime runtime(ChannelManager(make_shared_circuit(ReactiveCircuit::create(1))));
  const SharedCircuit& circuit = runtime.channel_manager.shared_circuit;

  for (const std::string& statement : model_statements(model)) {
    sort_statement(runtime, statement);
  }

  runtime.value_size = value_size;
  circuit->lock()->set_value_size(value_size);

  if (verbose) {
    write_stdout("Compiling Tavix from program:\n");
    std::string echo(model);
    echo += '\n';
    write_stdout(echo);
  }

  add_source_leaves(semiring, runtime);
  add_categorical_leaves(semiring, runtime);
  add_rule_parameters(semiring, runtime);

  if (verbose) write_stdout(fmt::format("Setup {} signals.\n", leaf_count(circuit)));

  if (runtime.target_records.empty()) return runtime;
  const SourceRecord target = runtime.target_records.front();

  std::string program = asp_program_text(runtime.sources, runtime.categorical_sources,
                                         runtime.rules, target, runtime.comparison_channels);
  if (verbose) {
    write_stdout(fmt::format("Compiled Tavix for target {} into ASP:\n", target.atom));
    write_stdout(program + "\n");
  }

  // Only literals that name a leaf, now or once the grounded parameters are
  // added, reach the rows, so the clauses keep only those from the start.
  const LiteralFilter names_a_leaf = clause_literal_filter(
      target.atom, manager_leaf_names(circuit), grounded_cause_predicates(runtime));
  NumberedClauses clauses = solve_asp_clauses(program, verbose, names_a_leaf);
  if (verbose) {
    write_stdout(fmt::format("Solved Tavix into a DNF with {} clauses\n", clauses.clauses.size()));
  }

  add_grounded_parameters(semiring, runtime, clauses);
  if (carries_derivatives(semiring)) widen_for_gradients(runtime);

  // The clauses become the rows in place, and the circuit takes the rows
  // over, so the clauses are never held twice.
  SumProduct sum_product = build_sum_product(manager_leaf_names(circuit), std::move(clauses));
  Status added = circuit->lock()->add_sum_product(std::move(sum_product), target.topic);
  // Every index comes from the circuit's own leaf list; the refusal left the
  // circuit unchanged and the lock is free again here.
  if (!added) fatal("internal error: " + added.refusal().message);
  return runtime;
}

}  // namespace

TavixRuntime compile_for_semiring(Semiring semiring, std::string_view model, size_t value_size,
                                  bool verbose) {
  try {
    return compile_model(semiring, model, value_size, verbose);
  } catch (const std::bad_alloc&) {
    // Unwinding has already released what the compile built.
    fatal("memory exhausted while compiling the model");
  }
}

std::string solver_atom_text(std::string_view atom) {
  if (!has_blank(atom)) return std::string(atom);
  std::string out;
  out.reserve(atom.size());
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : atom) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '(':
        if (depth == 0) {
          while (!out.empty() && is_blank(out.back())) out.pop_back();
        }
        ++depth;
        break;
      case ')':
        if (depth > 0) --depth;
        break;
      default:
        if (depth > 0 && is_blank(c)) continue;
    }
    out += c;
  }
  return out;
}

LiteralFilter clause_literal_filter(std::string_view target_atom,
                                    const std::vector<std::string>& leaf_names,
                                    std::vector<std::string> cause_predicates) {
  // A grounded parameter's leaves are named by its cause atom, with and
  // without "-", and clingo writes no blank outside a string, so a literal
  // naming one of them is itself taken for that cause atom and kept. clingo
  // writes the target without the blanks a model may hold inside its argument
  // list; it is dropped in that form, or it would stay in the clauses and
  // could even match a leaf of the same atom.
  return [target = solver_atom_text(target_atom), leaves = leaf_index_map_of(leaf_names),
          causes = std::move(cause_predicates)](std::string_view literal) {
    if (dnf_literal_atom(literal) == target) return false;
    return literal_leaf(leaves, literal) >= 0 || names_grounded_cause(causes, literal);
  };
}

SumProduct build_sum_product(const std::vector<std::string>& leaf_names,
                             NumberedClauses&& clauses) {
  const TextMap<uint32_t> leaf_index_map = leaf_index_map_of(leaf_names);
  std::vector<int64_t> literal_leaves;
  literal_leaves.reserve(clauses.literals.size());
  for (const std::string& literal : clauses.literals) {
    literal_leaves.push_back(literal_leaf(leaf_index_map, literal));
  }
  SumProduct sum_product = std::move(clauses.clauses);
  for (std::vector<uint32_t>& row : sum_product) {
    size_t kept = 0;
    for (const uint32_t id : row) {
      const int64_t leaf = literal_leaves[id];
      if (leaf >= 0) row[kept++] = static_cast<uint32_t>(leaf);
    }
    if (kept != row.size()) {
      // Kept at its exact size: the rows are the bulk of a large compile.
      row.resize(kept);
      row.shrink_to_fit();
    }
  }
  return sum_product;
}

void widen_for_gradients(TavixRuntime& runtime) {
  const SharedCircuit& circuit = runtime.channel_manager.shared_circuit;
  std::vector<double> probabilities;
  {
    auto guard = circuit->lock();
    probabilities.reserve(guard->leafs().size());
    for (const Leaf& leaf : guard->leafs()) {
      probabilities.push_back(leaf.value.empty() ? 0.0 : leaf.value[0]);
    }
  }
  const size_t width = probabilities.size() + 1;
  runtime.value_size = width;
  // Allocated before the lock is taken again, so that running out of memory
  // cannot leave the circuit half widened.
  std::vector<Vector> widened;
  widened.reserve(probabilities.size());
  for (size_t i = 0; i < probabilities.size(); ++i) {
    Vector value = leaf_start_vector(width, 0.0);
    double* entries = value.mutable_data();
    entries[0] = probabilities[i];
    entries[i + 1] = 1.0;
    widened.push_back(std::move(value));
  }
  circuit->lock()->widen_leaves(width, std::move(widened));
}

}  // namespace tavix
