#include "language/parameters.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "circuit/leaf.h"
#include "language/leaf_registration.h"
#include "support/fatal_error.h"
#include "support/text_map.h"

namespace tavix {
namespace {

// Registers the value leaf and the complement leaf of cause atom `cause` for
// probability p: the pair is built in stored form, then each leaf is
// registered from its stored vector read back as probabilities, so the
// complement carries exactly the semiring's own complement rule.
void register_parameter_pair(Semiring semiring, TavixRuntime& runtime, const std::string& cause,
                             double p) {
  Result<LeafPair> pair = make_leaf_pair(semiring, cause, leaf_start_vector(runtime.value_size, p));
  if (!pair) {
    fatal(fmt::format("parameter leaves of '{}' could not be built: {}", cause,
                      pair.refusal().message));
  }
  const SharedCircuit& circuit = runtime.channel_manager.shared_circuit;
  for (const Leaf& leaf : pair->leaves) {
    register_leaf(circuit, semiring, leaf.name, to_output(semiring, leaf.value));
  }
}

struct CauseParameter {
  double probability;
  std::string group_key;
};

// Whether a ground atom belongs to the predicate: it equals the predicate or
// continues it with "(".
bool atom_of_predicate(std::string_view atom, std::string_view predicate) {
  if (atom == predicate) return true;
  return atom.size() > predicate.size() && atom.starts_with(predicate) &&
         atom[predicate.size()] == '(';
}

// The cause predicate entry that a ground atom belongs to.
const std::pair<const std::string, CauseParameter>* matching_cause(
    const TextMap<CauseParameter>& table, std::string_view atom) {
  for (const auto& entry : table) {
    if (atom_of_predicate(atom, entry.first)) return &entry;
  }
  return nullptr;
}

// The atom a literal gives a grounded cause: every leading "-" dropped.
std::string_view cause_candidate(std::string_view literal) {
  while (literal.starts_with('-')) literal.remove_prefix(1);
  return literal;
}

}  // namespace

std::string parameter_group_key(std::string_view head, std::uint32_t counter) {
  return fmt::format("{}#{}", atom_predicate(head), counter);
}

void add_rule_parameters(Semiring semiring, TavixRuntime& runtime) {
  TextMap<std::uint32_t> cause_counters;
  for (const RuleRecord& rule : runtime.rules) {
    if (!rule.probability || has_variables(rule.head)) continue;
    std::uint32_t& counter = cause_counters[rule.head];
    std::string cause = cause_atom_name(rule.head, counter);
    register_parameter_pair(semiring, runtime, cause, *rule.probability);
    runtime.parameter_groups[parameter_group_key(rule.head, counter)].push_back(std::move(cause));
    ++counter;
  }
}

namespace {

// The cause predicate table of the probabilistic rules whose head has
// variables; a later rule with the same cause predicate replaces an earlier.
TextMap<CauseParameter> grounded_cause_table(const TavixRuntime& runtime) {
  TextMap<std::uint32_t> cause_counters;
  TextMap<CauseParameter> cause_predicate_table;
  for (const RuleRecord& rule : runtime.rules) {
    if (!rule.probability || !has_variables(rule.head)) continue;
    std::uint32_t& counter = cause_counters[rule.head];
    cause_predicate_table.insert_or_assign(
        cause_predicate_name(rule.head, counter),
        CauseParameter{*rule.probability, parameter_group_key(rule.head, counter)});
    ++counter;
  }
  return cause_predicate_table;
}

// Gives the ground cause atom of `literal`, if it is one met for the first
// time, its leaf pair and its place in its group.
void add_grounded_literal(Semiring semiring, TavixRuntime& runtime,
                          const TextMap<CauseParameter>& table, TextSet& seen_cause_atoms,
                          std::string_view literal) {
  const std::string_view atom = cause_candidate(literal);
  const auto* entry = matching_cause(table, atom);
  if (entry == nullptr) return;
  if (!seen_cause_atoms.emplace(atom).second) return;
  std::string cause(atom);
  register_parameter_pair(semiring, runtime, cause, entry->second.probability);
  runtime.parameter_groups[entry->second.group_key].push_back(std::move(cause));
}

}  // namespace

void add_grounded_parameters(Semiring semiring, TavixRuntime& runtime,
                             const NumberedClauses& clauses) {
  const TextMap<CauseParameter> table = grounded_cause_table(runtime);
  if (table.empty()) return;
  TextSet seen_cause_atoms;
  // A literal number met again can add nothing more: its atom is seen.
  std::vector<bool> met(clauses.literals.size());
  for (const std::vector<std::uint32_t>& clause : clauses.clauses) {
    for (const std::uint32_t id : clause) {
      if (met[id]) continue;
      met[id] = true;
      add_grounded_literal(semiring, runtime, table, seen_cause_atoms, clauses.literals[id]);
    }
  }
}

std::vector<std::string> grounded_cause_predicates(const TavixRuntime& runtime) {
  std::vector<std::string> predicates;
  for (const auto& entry : grounded_cause_table(runtime)) predicates.push_back(entry.first);
  return predicates;
}

bool names_grounded_cause(const std::vector<std::string>& predicates, std::string_view literal) {
  const std::string_view atom = cause_candidate(literal);
  for (const std::string& predicate : predicates) {
    if (atom_of_predicate(atom, predicate)) return true;
  }
  return false;
}

}  // namespace tavix
