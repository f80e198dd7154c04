// The compile pipeline: statements to leaves, channels, listeners, parameter
// groups and the target's circuit node, under every semiring.
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/writers.h"
#include "language/tavix.h"
#include "language/writer_lookup.h"
#include "language_clause_rows.h"
#include "language_compile_helpers.h"
#include "support/fatal_error.h"

namespace tavix {
namespace {

using compile_test::capture_stdout;
using compile_test::entries;
using compile_test::full_value;
using compile_test::leaf_names;
using compile_test::poll_target;
using compile_test::set_pair;
using compile_test::stored_values;

const Semiring kAllSemirings[] = {Semiring::LogProb, Semiring::MaxProduct, Semiring::Fuzzy,
                                  Semiring::Boolean, Semiring::ProbGradient};

std::string name_of(Semiring s) { return semiring_name(s); }

std::set<std::string> channel_names(const TavixRuntime& runtime) {
  std::set<std::string> names;
  for (const auto& entry : runtime.channel_manager.channel_map) names.insert(entry.first);
  return names;
}

std::vector<std::string> listener_names(const std::vector<ListenerHandle>& handles) {
  std::vector<std::string> names;
  for (const ListenerHandle& handle : handles) names.push_back(handle.channel_name);
  return names;
}

constexpr const char* kWorkedExample =
    "rain <- source(\"/weather/rain\", Probability).\n"
    "temp <- source(\"/sensors/temp\", Number).\n"
    "{sunny, cloudy} <- source(\"/weather/sky\", Categorical).\n"
    "wet <- P(0.9) if rain.\n"
    "alarm <- P(0.3) if temp > 30.\n"
    "hot if temp > 30 and temp < 40.\n"
    "ok -> target(\"/out/ok\").\n";

// Each semiring compiles the worked example separately, and the leaves, channels, listeners,
// groups and counts checked below are expected to be the same under all five.
TEST(CompilePipeline, WorkedExampleRegistersLeavesChannelsAndGroupsUnderEverySemiring) {
  for (Semiring semiring : kAllSemirings) {
    SCOPED_TRACE(name_of(semiring));
    TavixRuntime runtime = compile_for_semiring(semiring, kWorkedExample, 1, false);

    // Leaves follow source order, and each cause pair comes after all the source leaves. A
    // probability source and each comparison give a value leaf and its complement. Categories get
    // one leaf each with no complement. The Number source itself gets no leaf, only its
    // comparisons do.
    EXPECT_EQ(leaf_names(runtime),
              (std::vector<std::string>{"rain", "-rain", "temp_gt_30", "-temp_gt_30",
                                        "temp_lt_40", "-temp_lt_40", "sunny", "cloudy",
                                        "wet_cause_0", "-wet_cause_0", "alarm_cause_0",
                                        "-alarm_cause_0"}));
    // The map is keyed by the source's atom. temp > 30 appears in both alarm and hot, yet it
    // yields one entry at 30, so equal comparisons on one atom share a channel.
    ASSERT_EQ(runtime.comparison_channels.size(), 1u);
    // Each entry holds the threshold, whether the comparison is greater-than (false for <), and
    // the name of the comparison's channel and leaf.
    EXPECT_EQ(runtime.comparison_channels.at("temp"),
              (std::vector<ComparisonChannel>{{30.0, true, "temp_gt_30"},
                                              {40.0, false, "temp_lt_40"}}));
    // Groups are keyed head#index and list the cause leaves of one P(...) rule. hot has no
    // probability, so it adds no group.
    EXPECT_EQ(runtime.parameter_groups.size(), 2u);
    EXPECT_EQ(runtime.parameter_groups.at("wet#0"), std::vector<std::string>{"wet_cause_0"});
    EXPECT_EQ(runtime.parameter_groups.at("alarm#0"), std::vector<std::string>{"alarm_cause_0"});

    // The Number source's topic /sensors/temp is not registered. Its comparisons register under
    // their own leaf names instead.
    EXPECT_EQ(channel_names(runtime),
              (std::set<std::string>{"/weather/rain", "temp_gt_30", "temp_lt_40", "/weather/sky"}));
    // Listeners keep registration order and repeats, which is why listener_names returns a vector
    // rather than a set.
    EXPECT_EQ(listener_names(runtime.channel_manager.pair_listeners),
              (std::vector<std::string>{"/weather/rain", "temp_gt_30", "temp_lt_40"}));
    EXPECT_EQ(listener_names(runtime.channel_manager.categorical_listeners),
              std::vector<std::string>{"/weather/sky"});
    EXPECT_TRUE(runtime.channel_manager.read_listeners.empty());

    // sources counts rain and temp only; the categorical source is kept apart. rules counts wet,
    // alarm and hot.
    EXPECT_EQ(runtime.sources.size(), 2u);
    EXPECT_EQ(runtime.categorical_sources.size(), 1u);
    EXPECT_EQ(runtime.rules.size(), 3u);
    ASSERT_EQ(runtime.target_records.size(), 1u);

    // No rule derives ok: no stable model, a node without rows, probability 0.
    std::optional<Vector> ok = full_value(runtime, semiring, "/out/ok");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ((*ok)[0], 0.0);
  }
}

// Every entry of `v` is `x` (exactly for infinities, to 1e-12 otherwise).
void expect_filled(const Vector& v, size_t width, double x) {
  ASSERT_EQ(v.size(), width);
  for (double entry : entries(v)) {
    if (std::isinf(x)) {
      EXPECT_EQ(entry, x);
    } else {
      EXPECT_NEAR(entry, x, 1e-12);
    }
  }
}

// The start value of each leaf, in the semiring's stored form and at the requested batch width,
// before any writer has sent anything.
TEST(CompilePipeline, StartVectorsFollowTheSemiringAndTheBatchWidth) {
  constexpr const char* model =
      "rain <- source(\"/r\", Probability).\n"
      "temp <- source(\"/t\", Number).\n"
      "{low, high} <- source(\"/l\", Categorical).\n"
      "wet <- P(0.3) if rain and temp > 30.\n";
  const double inf = std::numeric_limits<double>::infinity();
  // value_size is the batch width asked for. comparison_width is the width the comparison leaves
  // end up with. Under LogProb and ProbGradient that width is 1 even when value_size is 3 or 0,
  // while MaxProduct gives comparisons the full width, 0 included.
  struct Case {
    Semiring semiring;
    size_t value_size;
    size_t comparison_width;
    double zero;  // stored form of probability 0
    double one;   // stored form of probability 1
    // Stored form of the rule's P(0.3) and of its complement 0.7. Under Boolean these are 1 and 0
    // here.
    double cause;
    double not_cause;
  };
  const Case cases[] = {
      {Semiring::LogProb, 3, 1, -inf, 0.0, std::log(0.3), std::log(0.7)},
      {Semiring::MaxProduct, 3, 3, -inf, 0.0, std::log(0.3), std::log(0.7)},
      {Semiring::Fuzzy, 3, 3, 0.0, 1.0, 0.3, 0.7},
      {Semiring::Boolean, 3, 3, 0.0, 1.0, 1.0, 0.0},
      {Semiring::ProbGradient, 1, 1, 0.0, 1.0, 0.3, 0.7},
      {Semiring::LogProb, 0, 1, -inf, 0.0, std::log(0.3), std::log(0.7)},
      {Semiring::MaxProduct, 0, 0, -inf, 0.0, std::log(0.3), std::log(0.7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c.semiring) + " value_size " + std::to_string(c.value_size));
    TavixRuntime runtime = compile_for_semiring(c.semiring, model, c.value_size, false);
    ASSERT_EQ(leaf_names(runtime),
              (std::vector<std::string>{"rain", "-rain", "temp_gt_30", "-temp_gt_30", "low",
                                        "high", "wet_cause_0", "-wet_cause_0"}));
    // One vector per leaf, in the order of leaf_names: 0 rain, 1 -rain, 2 and 3 the comparison
    // pair, 4 low, 5 high, 6 and 7 the cause pair.
    std::vector<Vector> values = stored_values(runtime);
    // A source starts out false: its value leaf holds zero and its complement holds one. Both
    // categories start at zero.
    expect_filled(values[0], c.value_size, c.zero);
    expect_filled(values[1], c.value_size, c.one);
    expect_filled(values[2], c.comparison_width, c.zero);
    expect_filled(values[3], c.comparison_width, c.one);
    expect_filled(values[4], c.value_size, c.zero);
    expect_filled(values[5], c.value_size, c.zero);
    expect_filled(values[6], c.value_size, c.cause);
    expect_filled(values[7], c.value_size, c.not_cause);
    // The runtime and the shared circuit must agree on the width, including width 0.
    EXPECT_EQ(runtime.value_size, c.value_size);
    EXPECT_EQ(runtime.channel_manager.shared_circuit->lock()->value_size(), c.value_size);
  }
}

TEST(CompilePipeline, TargetValueFollowsTheLeavesUnderEverySemiring) {
  constexpr const char* either =
      "a <- source(\"/a\", Probability).\n"
      "b <- source(\"/b\", Probability).\n"
      "t if a.\n"
      "t if b.\n"
      "t -> target(\"/t\").\n";
  constexpr const char* alert =
      "rain <- source(\"/weather/rain\", Probability).\n"
      "alert <- P(0.8) if rain.\n"
      "alert -> target(\"/alerts\").\n";
  // Each case sets one or two leaf pairs, then reads the target's first entry.
  struct Case {
    Semiring semiring;
    const char* model;
    const char* token;
    double first;   // probability of leaf 0 (leaf 1 gets 1 minus it)
    double second;  // probability of leaf 2 (leaf 3 gets 1 minus it), or NaN to leave it
    double expected;
  };
  // NaN marks a case that leaves the second pair at its start value. It is tested with isnan
  // because NaN never compares equal.
  const double keep = std::nan("");
  // either: stable models {a, -b}, {b, -a}, {a, b}.
  // alert: one stable model {rain, alert_cause_0}; the cause leaf holds 0.8.
  const Case cases[] = {
      {Semiring::LogProb, either, "/t", 0.5, 0.4, 0.7},         // .5*.6 + .4*.5 + .5*.4
      {Semiring::ProbGradient, either, "/t", 0.5, 0.4, 0.7},
      {Semiring::MaxProduct, either, "/t", 0.5, 0.4, 0.3},      // max(.3, .2, .2)
      {Semiring::Fuzzy, either, "/t", 0.5, 0.4, 0.5},           // max(min(.5,.6), min(.4,.5), min(.5,.4))
      {Semiring::Boolean, either, "/t", 0.5, 0.4, 1.0},
      {Semiring::Boolean, either, "/t", 0.0, 0.0, 0.0},
      {Semiring::Fuzzy, either, "/t", 0.0, 0.0, 0.0},
      {Semiring::LogProb, either, "/t", 0.0, 0.0, 0.0},
      {Semiring::LogProb, alert, "/alerts", 0.5, keep, 0.4},    // .8 * .5
      {Semiring::MaxProduct, alert, "/alerts", 0.5, keep, 0.4},
      {Semiring::ProbGradient, alert, "/alerts", 0.5, keep, 0.4},
      {Semiring::Fuzzy, alert, "/alerts", 0.5, keep, 0.5},      // min(.8, .5)
      {Semiring::Boolean, alert, "/alerts", 0.5, keep, 1.0},
      {Semiring::Boolean, alert, "/alerts", 0.0, keep, 0.0},
  };
  // Worked case, LogProb on either with a = 0.5 and b = 0.4: the three models give .5*.6 = .3,
  // .4*.5 = .2 and .5*.4 = .2, which sum to .7. With both at 0 every model has a zero factor, so
  // the sum is 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c.semiring) + " " + c.token + " " + std::to_string(c.first));
    TavixRuntime runtime = compile_for_semiring(c.semiring, c.model, 1, false);
    // set_pair writes the probability into leaf 0 and one minus it into leaf 1, in the semiring's
    // stored form.
    set_pair(runtime, c.semiring, 0, c.first);
    if (!std::isnan(c.second)) set_pair(runtime, c.semiring, 2, c.second);
    std::optional<Vector> value = full_value(runtime, c.semiring, c.token);
    ASSERT_TRUE(value.has_value());
    EXPECT_NEAR((*value)[0], c.expected, 1e-12);
  }
}

// Values here enter through the registered writers and channels, not by writing leaves directly.
TEST(CompilePipeline, WritersReachTheLeavesThroughTheRegisteredChannels) {
  constexpr const char* model =
      "rain <- source(\"/weather/rain\", Probability).\n"
      "temp <- source(\"/sensors/temp\", Number).\n"
      "alert <- P(0.8) if rain.\n"
      "hot if temp > 30.\n"
      "alert -> target(\"/alerts\").\n";
  for (Semiring semiring : {Semiring::LogProb, Semiring::Fuzzy}) {
    SCOPED_TRACE(name_of(semiring));
    TavixRuntime runtime = compile_for_semiring(semiring, model, 1, false);
    // Lookup is by atom. The variant's alternative follows the source kind, and std::get throws if
    // another alternative is held.
    auto writer = writer_for_source(runtime, "rain");
    ASSERT_TRUE(writer.ok());
    auto& probability = std::get<ProbabilityWriterValue>(writer.value());
    writer_send(probability.sender, Vector{0.5}, 10.0);
    // Two stable models, hot and not: temp_gt_30 (0) and its complement (1)
    // add up to 1. LogProb: .8 * .5; Fuzzy: min(.8, .5).
    double expected = semiring == Semiring::LogProb ? 0.4 : 0.5;
    // The target is read through poll_target, which is given the value expected, and the result
    // must match to 1e-9.
    EXPECT_NEAR(poll_target(runtime, semiring, "/alerts", expected), expected, 1e-9);
  }

  // A comparison channel and a category channel, each observed through a
  // target of its own.
  {
    TavixRuntime runtime = compile_for_semiring(Semiring::LogProb,
                                                "temp <- source(\"/sensors/temp\", Number).\n"
                                                "hot if temp > 30.\n"
                                                "hot -> target(\"/hot\").\n",
                                                1, false);
    auto writer = writer_for_source(runtime, "temp");
    ASSERT_TRUE(writer.ok());
    auto& number = std::get<NumberWriterValue>(writer.value());
    // One sink per comparison registered on temp; the model has only temp > 30.
    ASSERT_EQ(number.sinks.size(), 1u);
    // 35 exceeds 30, so temp_gt_30 becomes certain and hot reaches probability 1.
    number_fan_out(number.sinks, Vector{35.0}, 10.0);
    EXPECT_NEAR(poll_target(runtime, Semiring::LogProb, "/hot", 1.0), 1.0, 1e-9);
  }
  {
    TavixRuntime runtime = compile_for_semiring(Semiring::LogProb,
                                                "{low, high} <- source(\"/grid/load\", Categorical).\n"
                                                "over if high.\n"
                                                "over -> target(\"/over\").\n",
                                                1, false);
    // Categorical writers are found by topic, since a categorical source has several atoms.
    auto writer = categorical_writer_for_channel(runtime, "/grid/load");
    ASSERT_TRUE(writer.ok());
    // One entry per category in declared order, low then high. over depends on high alone and so
    // follows its 0.7.
    writer_send(std::get<CategoricalWriterValue>(writer.value()).sender, Vector{0.3, 0.7}, 10.0);
    EXPECT_NEAR(poll_target(runtime, Semiring::LogProb, "/over", 0.7), 0.7, 1e-9);
  }
}

// The rule with a variable adds neither a leaf nor a parameter group. The source still gets its
// leaf pair and channel, but without a target no node is built.
TEST(CompilePipeline, ModelWithoutTargetKeepsLeavesAndChannelsButHasNoNode) {
  constexpr const char* model =
      "rain <- source(\"/r\", Probability).\n"
      "alarm(X) <- P(0.3) if room(X).\n"
      "room(kitchen).\n";
  for (Semiring semiring : kAllSemirings) {
    SCOPED_TRACE(name_of(semiring));
    TavixRuntime runtime = compile_for_semiring(semiring, model, 1, false);
    EXPECT_EQ(leaf_names(runtime), (std::vector<std::string>{"rain", "-rain"}));
    EXPECT_EQ(channel_names(runtime), std::set<std::string>{"/r"});
    EXPECT_TRUE(runtime.parameter_groups.empty());
    auto circuit = runtime.channel_manager.shared_circuit->lock();
    EXPECT_TRUE(circuit->target_nodes().empty());
    EXPECT_EQ(circuit->value_size(), 1u);
    EXPECT_EQ(circuit->leafs()[0].value.size(), 1u);
    // With no target node, an update succeeds and yields no values.
    Result<TargetValues> values = circuit->update(semiring);
    ASSERT_TRUE(values.ok());
    EXPECT_TRUE(values->empty());
  }
}

TEST(CompilePipeline, TargetSelectionAndEmptyProducts) {
  struct Case {
    const char* what;
    const char* model;
    std::vector<std::string> tokens;  // target tokens the circuit ends with
    const char* token;
    double expected;
  };
  // In the two-target case only the first target, /t, ends up with a node.
  const Case cases[] = {
      // No leaf, no stable model: a node without rows, the semiring's zero.
      {"only a target", "t -> target(\"/t\").", {"/t"}, "/t", 0.0},
      // The one stable model holds only the target: an empty product, the one.
      {"target is a fact", "t. t -> target(\"/t\").", {"/t"}, "/t", 1.0},
      {"two targets", "t. u. t -> target(\"/t\"). u -> target(\"/u\").", {"/t"}, "/t", 1.0},
      // The lone full stop matches no form and is dropped.
      {"stray full stop", "t. . t -> target(\"/t\").", {"/t"}, "/t", 1.0},
      // A full stop in a topic splits the source statement: its first half is
      // the fact a, the second half matches nothing, so no source exists.
      {"topic with a full stop leaves a fact",
       "a <- source(\"/a.b\", Number). a -> target(\"/t\").", {"/t"}, "/t", 1.0},
      {"sentence of plain words is a fact of its last word",
       "The cat sat on the mat. mat -> target(\"/m\").", {"/m"}, "/m", 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TavixRuntime runtime = compile_for_semiring(Semiring::LogProb, c.model, 1, false);
    // None of these models has a source or a probability rule, so each has no leaves.
    EXPECT_TRUE(leaf_names(runtime).empty());
    std::vector<std::string> tokens;
    {
      auto circuit = runtime.channel_manager.shared_circuit->lock();
      for (const auto& entry : circuit->target_nodes()) tokens.push_back(entry.first);
    }
    EXPECT_EQ(tokens, c.tokens);
    std::optional<Vector> value = full_value(runtime, Semiring::LogProb, c.token);
    ASSERT_TRUE(value.has_value());
    // An exact comparison is used because 0 and 1 come out of an empty sum and an empty product
    // exactly.
    EXPECT_EQ((*value)[0], c.expected);
  }
}

TEST(CompilePipeline, CategoryFalseInAModelContributesNothing) {
  constexpr const char* model =
      "{low, high} <- source(\"/l\", Categorical).\n"
      "over if high.\n"
      "over -> target(\"/over\").\n";
  TavixRuntime runtime = compile_for_semiring(Semiring::Fuzzy, model, 1, false);
  // The only stable model is {high, over, -low}: the product is high alone,
  // although low is false in it (categories have no complement leaf).
  compile_test::set_leaf(runtime, Semiring::Fuzzy, 0, 0.1);
  // Only leaf 1, high, enters the product, so low's 0.1 plays no part in the result.
  compile_test::set_leaf(runtime, Semiring::Fuzzy, 1, 0.6);
  std::optional<Vector> value = full_value(runtime, Semiring::Fuzzy, "/over");
  ASSERT_TRUE(value.has_value());
  // Fuzzy takes the product as a minimum over the single factor high, so the result is 0.6.
  EXPECT_NEAR((*value)[0], 0.6, 1e-12);
}

TEST(CompilePipeline, AtomsWithBlanksInArgumentListsMatchTheSolversLiterals) {
  struct Case {
    const char* what;
    const char* model;
    const char* token;
    double expected;
  };
  const Case cases[] = {
      // The stable model writes dist(car,home); the leaf is dist(car, home).
      {"source atom", "dist(car, home) <- source(\"/d\", Probability).\n"
                      "near if dist(car, home).\n"
                      "near -> target(\"/near\").\n",
       "/near", 0.25},
      // Stable models {s, t(a,b), ok} and {-s, t(a,b), ok}: once the target's
      // own atom is gone the sum is s + (1 - s), whatever t(a, b) holds.
      {"target atom", "s <- source(\"/s\", Probability).\n"
                      "t(a, b) <- source(\"/t\", Probability).\n"
                      "t(a, b) if s.\n"
                      "ok if t(a, b).\n"
                      "t(a, b) -> target(\"/x\").\n",
       "/x", 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TavixRuntime runtime = compile_for_semiring(Semiring::LogProb, c.model, 1, false);
    set_pair(runtime, Semiring::LogProb, 0, 0.25);
    // Only the target atom case has four leaves, s and t(a, b) each with a complement. The source
    // atom case has two.
    if (leaf_names(runtime).size() == 4) set_pair(runtime, Semiring::LogProb, 2, 0.25);
    std::optional<Vector> value = full_value(runtime, Semiring::LogProb, c.token);
    ASSERT_TRUE(value.has_value());
    EXPECT_NEAR((*value)[0], c.expected, 1e-12);
  }
}

// Blanks go inside argument lists, at any nesting depth, and between a name and its opening
// parenthesis. Text inside quoted strings is kept, even after an escaped quote.
TEST(CompilePipeline, SolverAtomTextDropsBlanksInsideArgumentListsOnly) {
  struct Case {
    const char* atom;
    const char* expected;
  };
  const Case cases[] = {
      {"rain", "rain"},
      {"dist(car, home)", "dist(car,home)"},
      {"-dist(car,  home )", "-dist(car,home)"},
      {"p (a)", "p(a)"},
      {"p(\"a b\", x)", "p(\"a b\",x)"},
      {"p(\"a\\\" b\", x)", "p(\"a\\\" b\",x)"},
      {"f(g(a, b), c)", "f(g(a,b),c)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(solver_atom_text(c.atom), c.expected) << c.atom;
  }
}

// The rows as the compile's filter leaves them: each literal it refuses is
// dropped, the others keep their order, and no row is dropped.
clause_rows::Rows filtered(const LiteralFilter& keep, const clause_rows::Rows& rows) {
  clause_rows::Rows kept;
  for (const std::vector<std::string>& row : rows) {
    // The row is added before its literals are looked at, so a row left empty still keeps its
    // place.
    std::vector<std::string>& out = kept.emplace_back();
    for (const std::string& literal : row) {
      if (keep(literal)) out.push_back(literal);
    }
  }
  return kept;
}

TEST(CompilePipeline, ClauseFilterDropsTheTargetInBothPolaritiesOnly) {
  struct Case {
    const char* name;
    clause_rows::Rows clauses;
    const char* atom;
    clause_rows::Rows expected;
  };
  // Literals are compared with the atom by exact text: t(1), tt and -t2 stay. The compound case
  // keeps p(a, b), whose blank makes it a different text. In the last case, with atom -t, only --t
  // is dropped, while -t and t stay.
  const Case cases[] = {
      {"solver example", {{"a", "t", "-b"}, {"a", "b", "t"}}, "t", {{"a", "-b"}, {"a", "b"}}},
      {"negative literal", {{"a", "-t"}, {"-t", "t"}}, "t", {{"a"}, {}}},
      {"clauses emptied in the middle and at the end",
       {{"a"}, {"t", "-t"}, {"a", "t"}, {"-t"}},
       "t",
       {{"a"}, {}, {"a"}, {}}},
      {"clause without the atom unchanged", {{"a", "-b"}}, "t", {{"a", "-b"}}},
      {"target as only atom leaves an empty clause", {{"t"}}, "t", {{}}},
      {"no clauses", {}, "t", {}},
      {"exact text only", {{"t(1)", "tt", "-t2", "t", "-t"}}, "t", {{"t(1)", "tt", "-t2"}}},
      {"compound atom", {{"p(a,b)", "-p(a,b)", "p(a, b)"}}, "p(a,b)", {{"p(a, b)"}}},
      {"order kept around removals", {{"x", "t", "y", "-t", "z"}}, "t", {{"x", "y", "z"}}},
      {"double minus names the atom -t", {{"--t", "-t", "t"}}, "-t", {{"-t", "t"}}},
  };
  for (const Case& c : cases) {
    // Every literal names a leaf, the target's own included, so that only
    // the target decides what goes.
    std::vector<std::string> names;
    // Every literal of the case is put in the names list, so no literal is dropped for lacking a
    // leaf.
    for (const std::vector<std::string>& row : c.clauses) {
      names.insert(names.end(), row.begin(), row.end());
    }
    // No cause names are passed, so nothing is kept by way of a cause prefix.
    EXPECT_EQ(filtered(clause_literal_filter(c.atom, names, {}), c.clauses), c.expected)
        << c.name;
  }
}

TEST(CompilePipeline, ClauseFilterKeepsTheLiteralsThatCanNameALeaf) {
  // The target's atom names a leaf too, as a source of the same atom would.
  const std::vector<std::string> names = {"rain", "-rain", "dist(car, home)", "-dist(car, home)",
                                          "low", "near(x, y)", "-near(x, y)"};
  // Written as a model may write it; clingo renders it without the blank.
  const LiteralFilter keep = clause_literal_filter("near(x, y)", names, {"alarm_cause_0"});
  struct Case {
    const char* literal;
    bool kept;
  };
  // Literals are matched to leaf names with blanks inside argument lists ignored, so
  // dist(car,home) finds dist(car, home). A cause name is kept when followed by an argument list,
  // but alarm_cause_01 is a different name. The target is dropped in both polarities even though
  // its atom names a leaf.
  const Case cases[] = {
      {"rain", true},
      {"-rain", true},
      {"dist(car,home)", true},
      {"-dist(car,home)", true},
      {"low", true},
      // A category has no complement leaf.
      {"-low", false},
      {"wet", false},
      // A ground cause atom gets its leaf pair only after the solve.
      {"alarm_cause_0(h1)", true},
      {"-alarm_cause_0(h1)", true},
      {"alarm_cause_01(h1)", false},
      {"near(x,y)", false},
      {"-near(x,y)", false},
      {"near(x,z)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(keep(c.literal), c.kept) << c.literal;
}

// Each literal becomes the index of the first leaf with its name, blanks ignored as above: a maps
// to 0, never to the duplicate at 4. Literals naming no leaf are left out, and empty rows are
// kept.
TEST(CompilePipeline, BuildSumProductMapsLiteralsToTheFirstLeafOfTheirName) {
  const std::vector<std::string> names = {"a", "-a", "b(x, y)", "-b(x, y)", "a", "-a", "low"};
  struct Case {
    const char* what;
    clause_rows::Rows dnf;
    SumProduct expected;
  };
  const Case cases[] = {
      {"polarity", {{"a", "-b(x,y)"}, {"-a", "b(x,y)"}}, {{0, 3}, {1, 2}}},
      {"unknown literals skipped", {{"wet", "a", "wet_cause_0", "-low"}}, {{0}}},
      {"no literal names a leaf", {{"wet"}, {}}, {{}, {}}},
      {"order kept", {{"low", "-a", "b(x,y)"}}, {{6, 1, 2}}},
      {"no clause", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // clause_rows::numbered converts the text rows into the numbered clauses that
    // build_sum_product takes.
    EXPECT_EQ(build_sum_product(names, clause_rows::numbered(c.dnf)), c.expected);
  }
}

TEST(CompilePipeline, BuildSumProductTurnsClausesIntoRowsInPlace) {
  const std::vector<std::string> names = {"a", "-a", "b(x, y)", "-b(x, y)", "a", "-a", "low"};
  NumberedClauses clauses;
  // 0 "a", 1 "-b(x,y)", 2 "wet", 3 "-a", 4 "b(x,y)", 5 "low", 6 "a" again.
  clauses.literals = {"a", "-b(x,y)", "wet", "-a", "b(x,y)", "low", "a"};
  // Traced row by row: {0,1} gives a→0 and -b(x,y)→3. {2} is wet alone and becomes empty. {} stays
  // empty. {5,3,4,6,2} gives 6, 1, 2, 0, with wet dropped. {6,0} gives a twice, so 0 and 0.
  clauses.clauses = {{0, 1}, {2}, {}, {5, 3, 4, 6, 2}, {6, 0}};
  // The buffer address is taken before the move, so the row that lost nothing can be checked to
  // reuse it.
  const uint32_t* first_row = clauses.clauses[0].data();
  const SumProduct rows = build_sum_product(names, std::move(clauses));
  EXPECT_EQ(rows, (SumProduct{{0, 3}, {}, {}, {6, 1, 2, 0}, {0, 0}}));
  // A clause whose every literal names a leaf is its row's memory.
  EXPECT_EQ(rows[0].data(), first_row);
  // A row that lost literals holds no more than it keeps.
  EXPECT_EQ(rows[3].capacity(), 4u);
  // No clauses give no rows.
  EXPECT_EQ(build_sum_product(names, NumberedClauses()), SumProduct{});
}

// A comparison with a variable is grounded once per numeric source whose atom it matches, Number
// and Density alike. The parentheses are folded into the leaf name, as in temp_kitchen_gt_30. warm
// repeats temp(X) > 30, yet it adds no new leaf.
TEST(CompilePipeline, ComparisonsAreGroundedPerNumericSourceAndShared) {
  constexpr const char* model =
      "temp(kitchen) <- source(\"/k\", Number).\n"
      "temp(hall) <- source(\"/h\", Density).\n"
      "level <- source(\"/level\", Number).\n"
      "rain <- source(\"/rain\", Probability).\n"
      "alarm if temp(X) > 30.\n"
      "warm if temp(X) > 30 and rain > 0.5.\n";
  TavixRuntime runtime = compile_for_semiring(Semiring::LogProb, model, 1, false);
  // rain > 0.5 compares a Probability source and adds no comparison leaf or channel.
  EXPECT_EQ(leaf_names(runtime),
            (std::vector<std::string>{"temp_kitchen_gt_30", "-temp_kitchen_gt_30",
                                      "temp_hall_gt_30", "-temp_hall_gt_30", "rain", "-rain"}));
  EXPECT_EQ(runtime.comparison_channels.size(), 3u);
  EXPECT_EQ(runtime.comparison_channels.at("temp(kitchen)"),
            (std::vector<ComparisonChannel>{{30.0, true, "temp_kitchen_gt_30"}}));
  EXPECT_EQ(runtime.comparison_channels.at("temp(hall)"),
            (std::vector<ComparisonChannel>{{30.0, true, "temp_hall_gt_30"}}));
  // Every numeric source gets an entry, even one with no comparison, and its topic is not
  // registered as a channel.
  EXPECT_TRUE(runtime.comparison_channels.at("level").empty());
  EXPECT_EQ(channel_names(runtime),
            (std::set<std::string>{"temp_kitchen_gt_30", "temp_hall_gt_30", "/rain"}));
}

TEST(CompilePipeline, RepeatedAtomsAndTopicsRegisterAgain) {
  constexpr const char* model =
      "temp <- source(\"/t1\", Number).\n"
      "temp <- source(\"/t2\", Number).\n"
      "rain <- source(\"/same\", Probability).\n"
      "{a, b} <- source(\"/same\", Categorical).\n"
      "hot if temp < 5.\n";
  TavixRuntime runtime = compile_for_semiring(Semiring::LogProb, model, 1, false);
  // The second temp source registers the same comparison again, so its leaf pair appears twice.
  EXPECT_EQ(leaf_names(runtime),
            (std::vector<std::string>{"temp_lt_5", "-temp_lt_5", "temp_lt_5", "-temp_lt_5",
                                      "rain", "-rain", "a", "b"}));
  // The map keyed by atom still holds the comparison once.
  EXPECT_EQ(runtime.comparison_channels.at("temp"),
            (std::vector<ComparisonChannel>{{5.0, false, "temp_lt_5"}}));
  // The probability source and the categorical source share the topic /same, which appears once in
  // the map of channels.
  EXPECT_EQ(channel_names(runtime), (std::set<std::string>{"temp_lt_5", "/same"}));
  // Listeners are not merged: one per comparison registration and one per pair source, with the
  // categorical listener kept in a list of its own.
  EXPECT_EQ(listener_names(runtime.channel_manager.pair_listeners),
            (std::vector<std::string>{"temp_lt_5", "temp_lt_5", "/same"}));
  EXPECT_EQ(listener_names(runtime.channel_manager.categorical_listeners),
            std::vector<std::string>{"/same"});
}

TEST(CompilePipeline, EmptyCategoryListStillGetsChannelAndListener) {
  // The blank category list yields no category leaves, yet the channel and its listener are still
  // registered.
  TavixRuntime runtime = compile_for_semiring(
      Semiring::LogProb, "{ , } <- source(\"/none\", Categorical).", 1, false);
  EXPECT_TRUE(leaf_names(runtime).empty());
  EXPECT_EQ(channel_names(runtime), std::set<std::string>{"/none"});
  EXPECT_EQ(listener_names(runtime.channel_manager.categorical_listeners),
            std::vector<std::string>{"/none"});
}

TEST(CompilePipeline, VerboseOutputGoesToStandardOutput) {
  const std::string without_target =
      "rain <- source(\"/r\", Probability). # the only input\n"
      "wet if rain.\n";
  const std::string fact_target = "t.\nt -> target(\"/t\").";
  struct Case {
    const char* what;
    std::string model;
    bool verbose;
    std::string expected;
  };
  // The program is echoed with a newline added, then the signal count, which equals the number of
  // leaves: rain and -rain give 2. Without a target nothing more is printed. With a target, the
  // generated program, each stable model and the clause count follow. Comments are echoed as
  // written.
  const Case cases[] = {
      {"no target", without_target, true,
       "Compiling Tavix from program:\n" + without_target + "\n" + "Setup 2 signals.\n"},
      {"fact target", fact_target, true,
       "Compiling Tavix from program:\n" + fact_target + "\n" +
           "Setup 0 signals.\n"
           "Compiled Tavix for target t into ASP:\n"
           "t.\n"
           ":- not t.\n"
           "\n"
           "Found stable model: [\n"
           "    \"t\",\n"
           "]\n"
           "Solved Tavix into a DNF with 1 clauses\n"},
      {"only a target", "t -> target(\"/t\").", true,
       "Compiling Tavix from program:\n"
       "t -> target(\"/t\").\n"
       "Setup 0 signals.\n"
       "Compiled Tavix for target t into ASP:\n"
       ":- not t.\n"
       "\n"
       "Solved Tavix into a DNF with 0 clauses\n"},
      {"quiet", fact_target, false, ""},
      {"empty model", "", true, "Compiling Tavix from program:\n\nSetup 0 signals.\n"},
      {"comments only", "# nothing\n  # here.\n", true,
       "Compiling Tavix from program:\n# nothing\n  # here.\n\nSetup 0 signals.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The runtime is built and destroyed inside the lambda, so anything printed up to its
    // destruction is captured too.
    std::string printed = capture_stdout(
        [&] { TavixRuntime runtime = compile_for_semiring(Semiring::LogProb, c.model, 1, c.verbose); });
    EXPECT_EQ(printed, c.expected);
  }
}

// The 12 signals match the worked example's 12 leaves. No stable model derives ok, so the DNF has
// no clauses.
TEST(CompilePipeline, VerboseWorkedExampleCountsTwelveSignals) {
  std::string printed = capture_stdout(
      [] { TavixRuntime runtime = compile_for_semiring(Semiring::MaxProduct, kWorkedExample, 1, true); });
  EXPECT_NE(printed.find("\nSetup 12 signals.\nCompiled Tavix for target ok into ASP:\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("\n:- not ok.\n\nSolved Tavix into a DNF with 0 clauses\n"),
            std::string::npos)
      << printed;
}

TEST(CompilePipeline, FailuresAreFatal) {
  struct Case {
    const char* what;
    const char* model;
    size_t value_size;
    const char* message_start;
  };
  const std::string too_large =
      "value_size " + std::to_string(std::numeric_limits<size_t>::max()) +
      " is too large for a vector of that many doubles";
  // The second width, 2 to the 58th, is quoted in the message; the first is the largest size_t.
  const Case cases[] = {
      {"width beyond any vector", "rain <- source(\"/r\", Probability).",
       std::numeric_limits<size_t>::max(), too_large.c_str()},
      {"width the allocator cannot serve", "rain <- source(\"/r\", Probability).",
       size_t{1} << 58, "value_size 288230376151711744 is too large"},
      // A category with an inner blank is not valid ASP: clingo refuses it.
      {"clingo refuses the program",
       "{red light, green} <- source(\"/l\", Categorical). go if green. go -> target(\"/go\").", 1,
       "Failed to add ASP to Clingo."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only FatalError is caught. Any other exception escapes and fails the test, as does a compile
    // that succeeds.
    try {
      TavixRuntime runtime = compile_for_semiring(Semiring::LogProb, c.model, c.value_size, false);
      ADD_FAILURE() << "compiled";
    } catch (const FatalError& error) {
      EXPECT_TRUE(error.message().starts_with(c.message_start)) << error.message();
    }
  }
}

// The same maximum width that is fatal with a source is stored as is when the model has no leaf at
// all.
TEST(CompilePipeline, HugeWidthWithoutLeavesIsAccepted) {
  const size_t huge = std::numeric_limits<size_t>::max();
  TavixRuntime runtime = compile_for_semiring(Semiring::LogProb, "wet if rain.", huge, false);
  EXPECT_EQ(runtime.value_size, huge);
  EXPECT_TRUE(leaf_names(runtime).empty());
}

}  // namespace
}  // namespace tavix
