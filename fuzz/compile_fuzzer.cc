// Fuzzes the whole compile (statements, leaves and listener threads, ASP
// text, clingo, DNF, circuit) under every semiring, then runs one full update
// of each compiled circuit. Beyond crashes and sanitizer reports it checks:
//  - the only fatal errors are the solver's (clingo refusing the program), and
//    the solver refuses a model under every semiring or under none, since the
//    ASP text does not depend on the semiring;
//  - every semiring registers the same leaves, comparison channels and
//    parameter groups;
//  - a model with a target has its node under the target's topic, and a full
//    update gives it a vector of the circuit's width; under ProbGradient that
//    width is the number of leaves plus one, each leaf holding 1.0 in its own
//    derivative entry; a model without target has no node;
//  - the semirings agree on the target's first value before any signal
//    arrives (leaves at their start values): LogProb equals ProbGradient's
//    probability, MaxProduct lies between 0 and it, and Boolean is 1 and Fuzzy
//    above 0 exactly when it is above 0; checked only where every rule
//    probability is 0, 1 or at least 0.001 from both, and the circuit has at
//    most 60 leaves, so that no product underflows;
//  - dropping the runtimes ends every listener thread they started.
// Inputs that are not valid UTF-8 are skipped (a Python str always is), and so
// are models whose stable models or ground rules could be too many to
// enumerate in a moment: enumeration is exponential in the free choices, which
// is clingo's nature, not a fault.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channels/manager.h"
#include "circuit/reactive.h"
#include "circuit/semiring.h"
#include "fuzz_check.h"
#include "language/concepts.h"
#include "language/matching.h"
#include "language/runtime.h"
#include "language/tavix.h"
#include "language/unicode_classes.h"
#include "support/fatal_error.h"
#include "support/text_map.h"

namespace tavix::fuzz {
namespace {

// The one call into the compile pipeline.
TavixRuntime compile(Semiring semiring, std::string_view model, size_t value_size, bool verbose) {
  return compile_for_semiring(semiring, model, value_size, verbose);
}

struct CompileRun {
  Semiring semiring;
  size_t value_size;
  bool verbose;  // the progress lines go to standard output (run with -close_fd_mask=1)
};

// Batch widths 0, 1 and 2 all occur; ProbGradient accepts only 1.
constexpr CompileRun kRuns[] = {
    {Semiring::LogProb, 1, false},
    {Semiring::MaxProduct, 2, true},
    {Semiring::Fuzzy, 1, false},
    {Semiring::Boolean, 2, false},
    {Semiring::ProbGradient, 1, true},
    {Semiring::LogProb, 0, false},
};

// ---- Size bound ---------------------------------------------------------------

constexpr size_t kMaxStatements = 32;
constexpr size_t kMaxChoiceBits = 10;           // at most 1024 stable models
constexpr double kMaxGroundInstances = 4096.0;  // ground rules clingo makes

// clingo reads an argument as a variable when it starts with an uppercase
// letter or "_"; counting "_" ones too only makes the bound safer.
bool variable_like(std::string_view term) {
  return !term.empty() && (term.front() == '_' || starts_uppercase(term));
}

void collect_terms(std::string_view literal, TextSet& constants, TextSet& variables) {
  const std::string atom = strip_not_prefix(literal);
  if (auto arguments = atom_arguments(atom)) {
    for (const std::string& argument : *arguments) {
      if (argument.empty()) continue;
      if (variable_like(argument)) {
        variables.insert(argument);
      } else {
        constants.insert(argument);
      }
    }
  } else if (variable_like(atom)) {
    variables.insert(atom);
  }
}

double power(double base, size_t exponent) {
  double result = 1.0;
  for (size_t i = 0; i < exponent && result <= kMaxGroundInstances; ++i) result *= base;
  return result;
}

// Whether clingo's grounding and enumeration stay small. The Herbrand universe
// is the model's constants (arguments cannot nest), so a rule with V
// variables grounds to at most C^V instances. Free choices: each used source,
// each comparison channel, each category, each cause atom, and each ground
// rule with a negated literal (negation can make even loops). Categories are
// counted by their ";" too, which clingo reads as separators.
bool small_enough(std::string_view model) {
  const std::vector<std::string> statements = model_statements(model);
  if (statements.size() > kMaxStatements) return false;
  std::vector<SourceRecord> sources;
  std::vector<CategoricalSourceRecord> categoricals;
  std::vector<RuleRecord> rules;
  TextSet constants;
  TextSet ignored;
  for (const std::string& statement : statements) {
    if (auto categorical = categorical_source_parse(statement)) {
      categoricals.push_back(std::move(*categorical));
    } else if (auto source = source_parse(statement)) {
      collect_terms(source->atom, constants, ignored);
      sources.push_back(std::move(*source));
    } else if (auto target = target_parse(statement)) {
      collect_terms(target->atom, constants, ignored);
    } else if (auto rule = rule_parse(statement)) {
      rules.push_back(std::move(*rule));
    }
  }
  std::vector<TextSet> rule_variables(rules.size());
  std::vector<TextSet> head_variables(rules.size());
  size_t comparisons = 0;
  for (size_t r = 0; r < rules.size(); ++r) {
    collect_terms(rules[r].head, constants, head_variables[r]);
    rule_variables[r] = head_variables[r];
    for (const std::string& literal : rules[r].literals) {
      collect_terms(literal, constants, rule_variables[r]);
    }
    comparisons += rules[r].comparisons.size();
  }
  const double universe = std::max<double>(1.0, static_cast<double>(constants.size()));

  double bits = 0.0;
  for (const SourceRecord& source : sources) {
    const bool numeric =
        source.data_type == DataType::Number || source.data_type == DataType::Density;
    bits += numeric ? static_cast<double>(comparisons) : 1.0;
  }
  for (const CategoricalSourceRecord& categorical : categoricals) {
    size_t choices = categorical.categories.size();
    for (const std::string& category : categorical.categories) {
      choices += static_cast<size_t>(std::count(category.begin(), category.end(), ';'));
    }
    bits += static_cast<double>(std::bit_width(choices));
  }
  double instances = 0.0;
  for (size_t r = 0; r < rules.size(); ++r) {
    const double ground = power(universe, rule_variables[r].size());
    instances += ground;
    if (rules[r].probability) bits += power(universe, head_variables[r].size());
    const bool negated = std::any_of(rules[r].literals.begin(), rules[r].literals.end(),
                                     [](const std::string& l) { return l.starts_with("not"); });
    if (negated) bits += ground;
  }
  return bits <= kMaxChoiceBits && instances <= kMaxGroundInstances;
}

// ---- Checks ---------------------------------------------------------------------

struct Outcome {
  std::optional<TavixRuntime> runtime;  // nothing when the solver refused the model
  std::vector<std::string> leaf_names;
  std::optional<double> first_value;  // the target's entry 0 after a full update
};

bool solver_failure(const FatalError& error) {
  return std::string_view(error.where().file_name()).ends_with("language/asp.cc");
}

void check_circuit(const CompileRun& run, TavixRuntime& runtime, Outcome& outcome,
                   std::string_view model) {
  auto circuit = runtime.channel_manager.shared_circuit->lock();
  const size_t leaves = circuit->leafs().size();
  if (runtime.target_records.empty()) {
    require(circuit->target_nodes().empty(), "a node without target", model);
    require(circuit->value_size() == run.value_size, "width changed without target", model);
    return;
  }
  const std::string& topic = runtime.target_records.front().topic;
  require(circuit->target_nodes().contains(topic), "no node under the target's topic", model);
  require(circuit->target_nodes().size() == 1, "more than one target node", model);

  bool full_width = true;
  if (run.semiring == Semiring::ProbGradient) {
    require(circuit->value_size() == leaves + 1, "gradient width is not leaves plus one", model);
    for (size_t i = 0; i < leaves; ++i) {
      const Vector& value = circuit->leafs()[i].value;
      require(value.size() == leaves + 1, "leaf vector not widened", model);
      require(value[i + 1] == 1.0, "leaf lacks its own derivative entry", model);
    }
  } else {
    require(circuit->value_size() == run.value_size, "width differs from value_size", model);
    for (const Leaf& leaf : circuit->leafs()) {
      full_width = full_width && leaf.value.size() == run.value_size;
    }
  }

  circuit->invalidate_all();
  Result<TargetValues> values = circuit->update(run.semiring);
  if (!values.ok()) {
    // Fuzzy and Boolean cannot combine a comparison leaf's one-entry start
    // vector with a wider batch; that refusal is their documented answer.
    const bool elementwise = run.semiring == Semiring::Fuzzy || run.semiring == Semiring::Boolean;
    require(elementwise && !full_width, "update refused: " + values.refusal().message, model);
    return;
  }
  auto found = values->find(topic);
  require(found != values->end(), "full update did not yield the target", model);
  require(found->second.size() == circuit->value_size(), "target vector width", model);
  if (!found->second.empty()) outcome.first_value = found->second[0];
}

std::optional<Outcome> compile_checked(const CompileRun& run, std::string_view model) {
  Outcome outcome;
  try {
    outcome.runtime.emplace(compile(run.semiring, model, run.value_size, run.verbose));
  } catch (const FatalError& error) {
    if (!solver_failure(error)) broken("fatal error: " + error.message(), model);
    return std::nullopt;
  }
  outcome.leaf_names = manager_leaf_names(outcome.runtime->channel_manager.shared_circuit);
  check_circuit(run, *outcome.runtime, outcome, model);
  return outcome;
}

void check_same_model(const Outcome& first, const Outcome& other, std::string_view model) {
  require(first.leaf_names == other.leaf_names, "semirings register different leaves", model);
  const TavixRuntime& a = *first.runtime;
  const TavixRuntime& b = *other.runtime;
  require(a.comparison_channels == b.comparison_channels,
          "semirings give different comparison channels", model);
  require(a.parameter_groups == b.parameter_groups, "semirings give different parameter groups",
          model);
}

// Whether products of the start values stay far from underflow, so that the
// semirings' first values can be compared.
bool comparable_values(const Outcome& outcome) {
  if (outcome.leaf_names.size() > 60) return false;
  for (const RuleRecord& rule : outcome.runtime->rules) {
    if (!rule.probability) continue;
    const double p = *rule.probability;
    if (p != 0.0 && p != 1.0 && !(p >= 0.001 && p <= 0.999)) return false;
  }
  return true;
}

const Outcome* outcome_of(const std::vector<std::optional<Outcome>>& outcomes, Semiring semiring) {
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (kRuns[i].semiring == semiring && kRuns[i].value_size > 0 && outcomes[i] &&
        outcomes[i]->first_value) {
      return &*outcomes[i];
    }
  }
  return nullptr;
}

void check_values(const std::vector<std::optional<Outcome>>& outcomes, std::string_view model) {
  const Outcome* gradient = outcome_of(outcomes, Semiring::ProbGradient);
  if (gradient == nullptr || !comparable_values(*gradient)) return;
  const double probability = *gradient->first_value;
  const bool positive = probability > 0.0;
  const double tolerance = 1e-9 * std::max(1.0, std::abs(probability));
  if (const Outcome* log_prob = outcome_of(outcomes, Semiring::LogProb)) {
    require(std::abs(*log_prob->first_value - probability) <= tolerance,
            "LogProb and ProbGradient disagree", model);
  }
  if (const Outcome* max_product = outcome_of(outcomes, Semiring::MaxProduct)) {
    const double value = *max_product->first_value;
    require(value >= 0.0 && value <= probability + tolerance && (value > 0.0) == positive,
            "MaxProduct does not lie between 0 and the probability", model);
  }
  if (const Outcome* boolean = outcome_of(outcomes, Semiring::Boolean)) {
    require(*boolean->first_value == (positive ? 1.0 : 0.0),
            "Boolean differs from whether the probability is positive", model);
  }
  if (const Outcome* fuzzy = outcome_of(outcomes, Semiring::Fuzzy)) {
    require((*fuzzy->first_value > 0.0) == positive,
            "Fuzzy is positive where the probability is not, or the reverse", model);
  }
}

// Listener threads are detached and end once their channel has no sender
// left; wait for them so that thread counts cannot grow from input to input.
void wait_for_threads(size_t baseline, std::string_view model) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (thread_count() > baseline) {
    require(std::chrono::steady_clock::now() < deadline,
            "listener threads still running a minute after their runtime was dropped", model);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace
}  // namespace tavix::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavix::fuzz::keep_reports();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavix;
  const std::string_view model(reinterpret_cast<const char*>(data), size);
  if (!is_valid_utf8(model) || !fuzz::small_enough(model)) return -1;  // not added to the corpus

  const size_t baseline = fuzz::thread_count();
  {
    std::vector<std::optional<fuzz::Outcome>> outcomes;
    for (const fuzz::CompileRun& run : fuzz::kRuns) {
      outcomes.push_back(fuzz::compile_checked(run, model));
    }
    for (const std::optional<fuzz::Outcome>& outcome : outcomes) {
      fuzz::require(outcome.has_value() == outcomes.front().has_value(),
                    "the solver refused the model under some semirings only", model);
      if (outcome && outcomes.front()) fuzz::check_same_model(*outcomes.front(), *outcome, model);
    }
    fuzz::check_values(outcomes, model);
  }
  fuzz::wait_for_threads(baseline, model);
  return 0;
}
