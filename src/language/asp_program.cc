/*
 * Builds the answer set program text for one target from parsed sources, categorical sources and
 * rules. The program is written in a fixed order: choices for sources and their comparison
 * channels, one exactly-one choice per categorical source, link rules for comparisons with
 * variables, the rules themselves, and the constraint on the target. The link step dedups its
 * lines through a set, and probabilistic rules draw cause atom numbers from a per-head counter
 * map. The source predicate set decides which body literals bound the choice of a variable cause.
 */
#include "language/asp_program.h"

#include <cstdint>
#include <string_view>

#include "support/fatal_error.h"

namespace tavix {
namespace {

// Appends to `out` instead of replacing it; an empty list appends nothing, and a single piece gets
// no separator.
void append_joined(std::string& out, const std::vector<std::string>& pieces,
                   std::string_view separator) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
}

// Whether some rule body names the source atom: exactly, or through a
// literal with variables over the same predicate (rain(X) for rain(today)).
bool source_is_used(const std::string& atom, const std::vector<RuleRecord>& rules) {
  // Negated literals count too, since "not " is stripped first. A literal with variables matches
  // on predicate name alone, without comparing argument positions, so rain(X, Y) also counts as a
  // use of rain(today).
  const std::string predicate = atom_predicate(atom);
  for (const RuleRecord& rule : rules) {
    for (const std::string& literal : rule.literals) {
      const std::string stripped = strip_not_prefix(literal);
      if (stripped == atom) return true;
      if (has_variables(stripped) && atom_predicate(stripped) == predicate) return true;
    }
  }
  return false;
}

// Numeric sources are chosen through their comparison channels rather than as atoms of their own.
bool is_numeric(DataType type) { return type == DataType::Number || type == DataType::Density; }

void append_source_lines(std::string& out, const std::vector<SourceRecord>& sources,
                         const std::vector<RuleRecord>& rules,
                         const TextMap<std::vector<ComparisonChannel>>& comparison_channels) {
  // A Probability or Boolean source that no rule body names gets no choice line. A Number or
  // Density source gets one "{channel}." per channel, such as {temp_room1_gt_30}., and none when
  // its atom is missing from the map.
  for (const SourceRecord& source : sources) {
    switch (source.data_type) {
      case DataType::Probability:
      case DataType::Boolean:
        if (source_is_used(source.atom, rules)) out += "{" + source.atom + "}.\n";
        break;
      case DataType::Number:
      case DataType::Density:
        if (auto found = comparison_channels.find(source.atom); found != comparison_channels.end()) {
          for (const ComparisonChannel& channel : found->second) out += "{" + channel.name + "}.\n";
        }
        break;
      case DataType::Categorical:
        fatal("The source " + source.atom + " carries the data type Categorical.");
    }
  }
}

// Links each comparison with variables to the ground comparison atoms of the
// numeric sources it matches: tavix_temp_gt_30(room1) :- temp_room1_gt_30.
void append_link_lines(std::string& out, const std::vector<SourceRecord>& sources,
                       const std::vector<RuleRecord>& rules) {
  // The same comparison written in several rules would yield identical link lines, so each line is
  // written only the first time it is met.
  TextSet written;
  for (const RuleRecord& rule : rules) {
    for (const ComparisonRecord& comparison : rule.comparisons) {
      if (!comparison.has_variables) continue;
      // The link predicate is built from the comparison's own predicate, so temp(R) > 30 links
      // through tavix_temp_gt_30.
      const std::string link = variable_comparison_atom_name(
          atom_predicate(comparison.comp_atom), comparison.threshold, comparison.op);
      for (const SourceRecord& source : sources) {
        if (!is_numeric(source.data_type)) continue;
        const std::optional<ComparisonRecord> ground = comparison_instantiate(comparison, source.atom);
        if (!ground) continue;
        const std::optional<std::vector<std::string>> arguments = atom_arguments(source.atom);
        // A source atom without an argument list can still instantiate, but it leaves no arguments
        // to pass to the link head, so it gets no link.
        if (!arguments) continue;
        std::string line = link + "(";
        append_joined(line, *arguments, ", ");
        line += ") :- " + ground->name + ".\n";
        if (written.insert(line).second) out += line;
      }
    }
  }
}

// Ground head: the free choice {wet_cause_0}. and then wet :- wet_cause_0, rain. Head with
// variables: the cause predicate carries the head's arguments, and its choice is bounded by the
// domain literals.
void append_probabilistic_rule(std::string& out, const RuleRecord& rule, std::uint32_t counter,
                               const TextSet& source_predicates) {
  std::string cause;
  if (!has_variables(rule.head)) {
    cause = cause_atom_name(rule.head, counter);
    out += "{" + cause + "}.\n";
  } else {
    cause = cause_predicate_name(rule.head, counter) + "(";
    if (const auto arguments = atom_arguments(rule.head)) append_joined(cause, *arguments, ", ");
    cause += ")";
    // The cause is chosen only over the rule's own domain: body literals that
    // are neither sources nor generated comparison atoms.
    std::vector<std::string> domain;
    for (const std::string& literal : rule.literals) {
      // Source literals and generated tavix_ literals are left out, and the kept literals stay as
      // written, "not " included. For wet(X) :- rain(X), room(X) with rain a source, this yields
      // {wet_cause_0(X)} :- room(X).
      if (keep_undeclared_atom(source_predicates, literal)) domain.push_back(literal);
    }
    out += "{" + cause + "}";
    // With no domain literal left, the choice is unconditional.
    if (!domain.empty()) {
      out += " :- ";
      append_joined(out, domain, ", ");
    }
    out += ".\n";
  }
  out += rule.head + " :- " + cause;
  for (const std::string& literal : rule.literals) out += ", " + literal;
  out += ".\n";
}

}  // namespace

std::string asp_rule_line(const RuleRecord& rule) {
  // A rule with no literals comes out as a fact, such as "wet." or "{wet}.".
  std::string line = rule.probability ? "{" + rule.head + "}" : rule.head;
  if (!rule.literals.empty()) {
    line += " :- ";
    append_joined(line, rule.literals, ", ");
  }
  line += ".\n";
  return line;
}

std::string asp_program_text(const std::vector<SourceRecord>& sources,
                             const std::vector<CategoricalSourceRecord>& categorical_sources,
                             const std::vector<RuleRecord>& rules, const SourceRecord& target,
                             const TextMap<std::vector<ComparisonChannel>>& comparison_channels) {
  std::string out;
  append_source_lines(out, sources, rules, comparison_channels);

  for (const CategoricalSourceRecord& categorical : categorical_sources) {
    out += "1 { ";
    append_joined(out, categorical.categories, " ; ");
    out += " } 1.\n";
  }

  append_link_lines(out, sources, rules);

  TextSet source_predicates;
  predicate_name_set(sources, source_predicates);
  // Numbered per exact head text, as the parameter leaves of the same rules.
  TextMap<std::uint32_t> cause_counters;
  for (const RuleRecord& rule : rules) {
    if (!rule.probability) {
      out += asp_rule_line(rule);
      continue;
    }
    std::uint32_t& counter = cause_counters[rule.head];
    append_probabilistic_rule(out, rule, counter, source_predicates);
    ++counter;
  }

  // The integrity constraint drops every model in which the target atom, used as written, is
  // false.
  out += ":- not " + target.atom + ".\n";
  return out;
}

}  // namespace tavix
