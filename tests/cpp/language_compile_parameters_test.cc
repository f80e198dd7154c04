// Rule parameters: cause leaves, their values per semiring and the parameter
// groups, for rules with ground heads and for heads with variables.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "language/parameters.h"
#include "language/tavix.h"
#include "language_clause_rows.h"
#include "language_compile_helpers.h"

namespace tavix {
namespace {

using compile_test::entries;
using compile_test::full_value;
using compile_test::leaf_names;
using compile_test::stored_values;

// Entry 0 of each leaf's stored value in leaf order, with -1 standing for an empty value.
std::vector<double> first_entries(const TavixRuntime& runtime) {
  std::vector<double> firsts;
  for (const Vector& v : stored_values(runtime)) firsts.push_back(v.empty() ? -1.0 : v[0]);
  return firsts;
}

void expect_near_all(const std::vector<double>& actual, const std::vector<double>& expected) {
  // The sizes are asserted first so the loop never indexes past either vector.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-12) << i;
}

TEST(CompileParameters, GroundHeadsAreNumberedPerHeadAndGroupedPerPredicate) {
  constexpr const char* model =
      "alarm <- P(0.2).\n"
      "alarm <- P(0.4) if x.\n"
      "on(a) <- P(0.5).\n"
      "on(b) <- P(0.6).\n"
      "plain if x.\n"
      "alarm(X) <- P(0.9) if room(X).\n";
  TavixRuntime runtime = compile_for_semiring(Semiring::Fuzzy, model, 2, false);
  // Each ground-head probabilistic rule gets a cause leaf and its complement, named by
  // cause_atom_name with the rule's number among the rules for that head: the two alarm rules give
  // 0 and 1, on(a) and on(b) each 0. The rule without P and the head with variables get none.
  EXPECT_EQ(leaf_names(runtime),
            (std::vector<std::string>{"alarm_cause_0", "-alarm_cause_0", "alarm_cause_1",
                                      "-alarm_cause_1", "on_a_cause_0", "-on_a_cause_0",
                                      "on_b_cause_0", "-on_b_cause_0"}));
  // Complements hold 1 - p: 0.2 pairs with 0.8.
  expect_near_all(first_entries(runtime), {0.2, 0.8, 0.4, 0.6, 0.5, 0.5, 0.6, 0.4});
  // value_size 2 makes every stored value two entries long.
  for (const Vector& v : stored_values(runtime)) EXPECT_EQ(v.size(), 2u);
  // Groups are keyed by predicate#number, so on(a) and on(b) share on#0.
  EXPECT_EQ(runtime.parameter_groups.size(), 3u);
  EXPECT_EQ(runtime.parameter_groups.at("alarm#0"), std::vector<std::string>{"alarm_cause_0"});
  EXPECT_EQ(runtime.parameter_groups.at("alarm#1"), std::vector<std::string>{"alarm_cause_1"});
  EXPECT_EQ(runtime.parameter_groups.at("on#0"),
            (std::vector<std::string>{"on_a_cause_0", "on_b_cause_0"}));
}

TEST(CompileParameters, GroundCauseAtomsGetLeavesAtTheirFirstAppearance) {
  constexpr const char* model =
      "alarm(h0) <- P(0.5).\n"
      "alarm(X) <- P(0.3) if room(X).\n"
      "p(X) <- P(0.2) if q(X).\n"
      "p(Y) <- P(0.6) if q(Y).\n"
      "_w(X) <- P(0.7) if q(X).\n";
  // Without a target the compile leaves the heads with variables alone.
  TavixRuntime runtime = compile_for_semiring(Semiring::Fuzzy, model, 1, false);
  // Only the ground head alarm(h0) has leaves after the compile.
  ASSERT_EQ(leaf_names(runtime),
            (std::vector<std::string>{"alarm_h0_cause_0", "-alarm_h0_cause_0"}));

  // add_grounded_parameters walks literals in clause order, strips '-', and gives each first-seen
  // literal whose predicate is a grounded cause predicate a pair with its rule's probability.
  // Duplicates, "alarm_cause_01" and "x" add nothing, while the bare "p_cause_0" and
  // "alarm_cause_0" still match.
  const clause_rows::Rows dnf = {
      {"x", "-alarm_cause_0(h2)", "w_cause_0(k)"},
      {"alarm_cause_0(h1)", "alarm_cause_0(h2)", "alarm_cause_01(h3)", "-p_cause_0(a)",
       "-alarm_cause_0(h1)"},
      {"p_cause_0", "alarm_cause_0"},
  };
  add_grounded_parameters(Semiring::Fuzzy, runtime, clause_rows::numbered(dnf));
  // The new pairs follow the compiled ones: alarm_cause_0(h2), w_cause_0(k), alarm_cause_0(h1),
  // p_cause_0(a), then the bare names of the last clause.
  EXPECT_EQ(leaf_names(runtime),
            (std::vector<std::string>{
                "alarm_h0_cause_0", "-alarm_h0_cause_0", "alarm_cause_0(h2)", "-alarm_cause_0(h2)",
                "w_cause_0(k)", "-w_cause_0(k)", "alarm_cause_0(h1)", "-alarm_cause_0(h1)",
                "p_cause_0(a)", "-p_cause_0(a)", "p_cause_0", "-p_cause_0", "alarm_cause_0",
                "-alarm_cause_0"}));
  // p(X) and p(Y) share the cause predicate p_cause_0; the later rule's 0.6 wins.
  expect_near_all(first_entries(runtime),
                  {0.5, 0.5, 0.3, 0.7, 0.7, 0.3, 0.3, 0.7, 0.6, 0.4, 0.6, 0.4, 0.3, 0.7});
  // New leaves join their predicate's group after the ground head's leaf.
  EXPECT_EQ(runtime.parameter_groups.size(), 3u);
  EXPECT_EQ(runtime.parameter_groups.at("alarm#0"),
            (std::vector<std::string>{"alarm_h0_cause_0", "alarm_cause_0(h2)", "alarm_cause_0(h1)",
                                      "alarm_cause_0"}));
  EXPECT_EQ(runtime.parameter_groups.at("p#0"),
            (std::vector<std::string>{"p_cause_0(a)", "p_cause_0"}));
  // The cause predicate of _w is trimmed to w_cause_0, but the group key keeps the head's
  // predicate _w.
  EXPECT_EQ(runtime.parameter_groups.at("_w#0"), std::vector<std::string>{"w_cause_0(k)"});
}

TEST(CompileParameters, NumberedClausesGiveLeavesInOrderOfFirstAppearance) {
  constexpr const char* model =
      "alarm(X) <- P(0.3) if room(X).\n"
      "p(X) <- P(0.2) if q(X).\n";
  TavixRuntime runtime = compile_for_semiring(Semiring::Fuzzy, model, 1, false);
  ASSERT_TRUE(leaf_names(runtime).empty());

  NumberedClauses clauses;
  // Numbered before they appear: 0 is first met in the last clause, 3 and 4
  // are one atom in both polarities, 5 shares the text of 2.
  clauses.literals = {"p_cause_0(b)", "x", "alarm_cause_0(h1)", "-p_cause_0(a)", "p_cause_0(a)",
                      "alarm_cause_0(h1)"};
  // The walk follows clause order: clause 0 brings p_cause_0(a) through its negation and
  // alarm_cause_0(h1), clause 1 repeats them, text 2 being the same as text 5, and clause 2 adds
  // p_cause_0(b).
  clauses.clauses = {{1, 3, 5}, {2, 4, 1}, {0, 3}};
  add_grounded_parameters(Semiring::Fuzzy, runtime, clauses);
  EXPECT_EQ(leaf_names(runtime),
            (std::vector<std::string>{"p_cause_0(a)", "-p_cause_0(a)", "alarm_cause_0(h1)",
                                      "-alarm_cause_0(h1)", "p_cause_0(b)", "-p_cause_0(b)"}));
  // The values come from each cause predicate's rule: .2 for p, .3 for alarm.
  expect_near_all(first_entries(runtime), {0.2, 0.8, 0.3, 0.7, 0.2, 0.8});
  EXPECT_EQ(runtime.parameter_groups.at("alarm#0"),
            std::vector<std::string>{"alarm_cause_0(h1)"});
  EXPECT_EQ(runtime.parameter_groups.at("p#0"),
            (std::vector<std::string>{"p_cause_0(a)", "p_cause_0(b)"}));
}

TEST(CompileParameters, NamesGroundedCauseMatchesWhatGetsALeafPair) {
  constexpr const char* model =
      "alarm(X) <- P(0.3) if room(X).\n"
      "wet <- P(0.5).\n";
  TavixRuntime runtime = compile_for_semiring(Semiring::LogProb, model, 1, false);
  const std::vector<std::string> predicates = grounded_cause_predicates(runtime);
  // Only the head with variables has a cause predicate.
  ASSERT_EQ(predicates, std::vector<std::string>{"alarm_cause_0"});
  struct Case {
    const char* literal;
    bool expected;
  };
  // A literal names a grounded cause when, after any number of leading '-', its predicate is
  // exactly a listed cause predicate; a longer name, a plain atom, a ground cause or an empty text
  // does not.
  const Case cases[] = {
      {"alarm_cause_0(h1)", true},  {"-alarm_cause_0(h1)", true}, {"--alarm_cause_0(h1)", true},
      {"alarm_cause_0", true},      {"alarm_cause_01(h1)", false}, {"alarm_cause_0x", false},
      {"alarm(h1)", false},         {"wet_cause_0", false},        {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names_grounded_cause(predicates, c.literal), c.expected) << c.literal;
  }
}

TEST(CompileParameters, WithoutHeadsWithVariablesTheDnfIsNotScanned) {
  // With no head with variables there are no grounded cause predicates, so even wet_cause_0(x)
  // adds no leaf.
  TavixRuntime runtime = compile_for_semiring(Semiring::LogProb, "wet <- P(0.5).", 1, false);
  add_grounded_parameters(Semiring::LogProb, runtime,
                          clause_rows::numbered({{"wet_cause_0(x)"}}));
  EXPECT_EQ(leaf_names(runtime), (std::vector<std::string>{"wet_cause_0", "-wet_cause_0"}));
}

TEST(CompileParameters, CompiledHeadsWithVariablesWeighTheTarget) {
  constexpr const char* model =
      "room(kitchen). room(hall).\n"
      "alarm(X) <- P(0.3) if room(X).\n"
      "any if alarm(kitchen).\n";
  // Each case compiles the same model with one target; leaves is the number of leaves expected
  // after grounding.
  struct Case {
    Semiring semiring;
    const char* target;
    size_t leaves;
    double expected;
  };
  // alarm_cause_0(kitchen) must hold, alarm_cause_0(hall) is free: two models.
  const Case cases[] = {
      {Semiring::LogProb, "any -> target(\"/any\").", 4, 0.3},  // .3 * (.3 + .7)
      {Semiring::Fuzzy, "any -> target(\"/any\").", 4, 0.3},    // max(min(.3,.3), min(.3,.7))
      {Semiring::Boolean, "any -> target(\"/any\").", 4, 1.0},
      // Nothing derives never: no stable model, so no ground cause atom either.
      {Semiring::LogProb, "never -> target(\"/any\").", 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(semiring_name(c.semiring)) + " " + c.target);
    // With a target the compile grounds alarm(X) over both rooms, giving one pair per room.
    TavixRuntime runtime =
        compile_for_semiring(c.semiring, std::string(model) + c.target, 1, false);
    std::vector<std::string> names = leaf_names(runtime);
    ASSERT_EQ(names.size(), c.leaves);
    if (c.leaves == 4) {
      // Each value leaf sits at an even index with its '-' complement right after it.
      for (size_t i = 0; i < 4; i += 2) EXPECT_EQ(names[i + 1], "-" + names[i]);
      // The test does not fix which room comes first, so the two names are sorted before
      // comparing, while the group must list them in leaf order.
      std::vector<std::string> sorted = {names[0], names[2]};
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(sorted,
                (std::vector<std::string>{"alarm_cause_0(hall)", "alarm_cause_0(kitchen)"}));
      EXPECT_EQ(runtime.parameter_groups.at("alarm#0"),
                (std::vector<std::string>{names[0], names[2]}));
    } else {
      // No ground cause atom means no group either.
      EXPECT_TRUE(runtime.parameter_groups.empty());
    }
    // full_value reports probabilities, so each semiring's result is compared on the same scale.
    std::optional<Vector> value = full_value(runtime, c.semiring, "/any");
    ASSERT_TRUE(value.has_value());
    EXPECT_NEAR((*value)[0], c.expected, 1e-12);
  }
}

}  // namespace
}  // namespace tavix
