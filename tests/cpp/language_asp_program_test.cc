/*
 * Checks asp_program_text, which writes ASP program text from source records, categorical groups,
 * rule records and numeric comparison channels, and asp_rule_line, which writes a single rule.
 * Helpers build the records, and Program bundles the five inputs that text_of passes on, turning
 * the target into a source record. Expected texts put source and channel choices first, then one
 * exactly-one choice per category, then comparison link rules, then the rules. A probabilistic
 * rule is split into a cause choice and a rule, and the text ends with the constraint that the
 * target holds.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "language/asp_program.h"
#include "language/concepts.h"
#include "support/fatal_error.h"
#include "support/text_map.h"

namespace tavix {
namespace {

// Each source gets the same topic, which never appears in any expected text; the data type decides
// whether the source is numeric.
SourceRecord source(std::string atom, DataType type = DataType::Probability) {
  return SourceRecord{std::move(atom), "/topic", type};
}

// A probability makes the rule probabilistic, which asp_program_text writes as a cause choice plus
// a rule; nullopt gives a plain fact or rule.
RuleRecord rule(std::string head, std::vector<std::string> literals,
                std::optional<double> probability = std::nullopt,
                std::vector<ComparisonRecord> comparisons = {}) {
  // Fields are filled one by one, so the helper does not depend on the order RuleRecord declares
  // them in.
  RuleRecord record;
  record.probability = probability;
  record.head = std::move(head);
  record.literals = std::move(literals);
  record.comparisons = std::move(comparisons);
  return record;
}

// temp(X) > 30 as the rule parser records it.
ComparisonRecord temp_x_gt_30() { return {30.0, "temp(X)", "tavix_temp_gt_30(X)", '>', true}; }

using Channels = TextMap<std::vector<ComparisonChannel>>;

// One ASP program: the inputs and the lines it must consist of.
struct Program {
  // Defaults let table cases brace-initialize only their leading fields; the target "t" is why
  // most expected texts end with ":- not t.".
  Program(std::vector<SourceRecord> sources = {},
          std::vector<CategoricalSourceRecord> categorical = {},
          std::vector<RuleRecord> rules = {}, std::string target = "t", Channels channels = {})
      : sources(std::move(sources)),
        categorical(std::move(categorical)),
        rules(std::move(rules)),
        target(std::move(target)),
        channels(std::move(channels)) {}

  std::vector<SourceRecord> sources;
  std::vector<CategoricalSourceRecord> categorical;
  std::vector<RuleRecord> rules;
  std::string target;
  // Keyed by the source atom text; each entry holds a threshold, a flag and the choice atom
  // written for that channel.
  Channels channels;
};

// The target goes in as a Probability source record; only its atom shows, in the final constraint.
std::string text_of(const Program& p) {
  return asp_program_text(p.sources, p.categorical, p.rules, source(p.target), p.channels);
}

// Every item ends with a newline, the last included, matching the text asp_program_text writes.
std::string lines(std::initializer_list<const char*> items) {
  std::string text;
  for (const char* item : items) text += std::string(item) + "\n";
  return text;
}

TEST(AspProgramText, AlarmModel) {
  Program p;
  p.sources = {source("rain"), source("temp(room1)", DataType::Number)};
  p.categorical = {{{"low", "high"}, "/grid/load"}};
  p.rules = {
      rule("room(room1)", {}),
      rule("wet", {"rain"}, 0.8),
      rule("alarm(X)", {"room(X)", "tavix_temp_gt_30(X)"}, 0.9, {temp_x_gt_30()}),
      rule("overload", {"high", "not wet"}),
      rule("alert", {"alarm(room1)"}),
      rule("alert", {"overload"}),
  };
  p.target = "alert";
  // This channel gives the choice line {temp_room1_gt_30}; the rule's comparison gives the link
  // that derives tavix_temp_gt_30(room1) from it.
  p.channels["temp(room1)"] = {{30.0, true, "temp_room1_gt_30"}};
  // The probabilities 0.8 and 0.9 never show in the text. Each probabilistic rule gets a cause
  // atom named from its head and a number: wet_cause_0, or alarm_cause_0(X) with the head's
  // variables and a domain from room(X). The tavix_temp_gt_30 literal is left out of that domain.
  EXPECT_EQ(text_of(p), lines({
                            "{rain}.",
                            "{temp_room1_gt_30}.",
                            "1 { low ; high } 1.",
                            "tavix_temp_gt_30(room1) :- temp_room1_gt_30.",
                            "room(room1).",
                            "{wet_cause_0}.",
                            "wet :- wet_cause_0, rain.",
                            "{alarm_cause_0(X)} :- room(X).",
                            "alarm(X) :- alarm_cause_0(X), room(X), tavix_temp_gt_30(X).",
                            "overload :- high, not wet.",
                            "alert :- alarm(room1).",
                            "alert :- overload.",
                            ":- not alert.",
                        }));
}

TEST(AspProgramText, KitchenModel) {
  Program p;
  p.sources = {source("rain"), source("temp(kitchen)", DataType::Number)};
  // The categories are not used by any rule yet are still written, unlike unused sources.
  p.categorical = {{{"sunny", "cloudy"}, "/sky"}};
  p.rules = {
      rule("room(kitchen)", {}),
      rule("wet", {"rain"}, 0.9),
      rule("alarm(X)", {"room(X)", "tavix_temp_gt_30(X)"}, 0.3, {temp_x_gt_30()}),
      rule("ok", {"not wet"}),
  };
  p.target = "ok";
  p.channels["temp(kitchen)"] = {{30.0, true, "temp_kitchen_gt_30"}};
  // rain is written as a choice because wet's body uses it; ok's negated use of wet refers to a
  // derived atom, not a source.
  EXPECT_EQ(text_of(p), lines({
                            "{rain}.",
                            "{temp_kitchen_gt_30}.",
                            "1 { sunny ; cloudy } 1.",
                            "tavix_temp_gt_30(kitchen) :- temp_kitchen_gt_30.",
                            "room(kitchen).",
                            "{wet_cause_0}.",
                            "wet :- wet_cause_0, rain.",
                            "{alarm_cause_0(X)} :- room(X).",
                            "alarm(X) :- alarm_cause_0(X), room(X), tavix_temp_gt_30(X).",
                            "ok :- not wet.",
                            ":- not ok.",
                        }));
}

TEST(AspProgramText, SourceChoices) {
  struct Case {
    const char* name;
    Program program;
    std::string expected;
  };
  Channels numeric_channels;
  // The three channels must appear in this list order under the temp source.
  numeric_channels["temp"] = {{10.0, false, "temp_lt_10"},
                              {20.5, true, "temp_gt_20_5"},
                              {-3.0, true, "temp_gt__3"}};
  // An empty list and a source missing from the map both give no channel line.
  numeric_channels["level"] = {};
  // A source choice line is written only when some rule body uses the atom, positively or negated.
  // A literal with variables such as rain(X) counts as a use of rain(today), but rain(tomorrow)
  // does not. Being a rule head is not a use. A source stated twice gives two lines, and numeric
  // channel lines appear even without rules.
  const Case cases[] = {
      {"no rules: categories and the constraint only",
       {{source("rain"), source("on", DataType::Boolean), source("temp", DataType::Number)},
        {{{"a", "b", "c"}, "/c"}},
        {},
        "t",
        {{"temp", {}}}},
       lines({"1 { a ; b ; c } 1.", ":- not t."})},
      {"unused source, also when it is a rule head",
       {{source("rain"), source("wet")}, {}, {rule("wet", {}), rule("t", {"x"})}},
       lines({"wet.", "t :- x.", ":- not t."})},
      {"negated use",
       {{source("rain")}, {}, {rule("t", {"not rain"})}},
       lines({"{rain}.", "t :- not rain.", ":- not t."})},
      {"boolean source used",
       {{source("on", DataType::Boolean)}, {}, {rule("t", {"on"})}},
       lines({"{on}.", "t :- on.", ":- not t."})},
      {"literal with variables and the same predicate",
       {{source("rain(today)")}, {}, {rule("wet(X)", {"rain(X)"})}},
       lines({"{rain(today)}.", "wet(X) :- rain(X).", ":- not t."})},
      {"ground literal with another argument",
       {{source("rain(today)")}, {}, {rule("wet", {"rain(tomorrow)"})}},
       lines({"wet :- rain(tomorrow).", ":- not t."})},
      {"several uses give one line",
       {{source("rain")}, {}, {rule("a", {"rain", "not rain"}), rule("b", {"rain"})}},
       lines({"{rain}.", "a :- rain, not rain.", "b :- rain.", ":- not t."})},
      {"two statements with one atom give two lines",
       {{source("rain"), source("rain")}, {}, {rule("t", {"rain"})}},
       lines({"{rain}.", "{rain}.", "t :- rain.", ":- not t."})},
      {"numeric channels in list order, empty list and missing entry give none",
       {{source("level", DataType::Density), source("temp", DataType::Number),
         source("other", DataType::Number)},
        {},
        {},
        "t",
        numeric_channels},
       lines({"{temp_lt_10}.", "{temp_gt_20_5}.", "{temp_gt__3}.", ":- not t."})},
      {"sources first, then categories, in program order",
       {{source("b"), source("a")},
        {{{"x"}, "/1"}, {{"y", "z"}, "/2"}},
        {rule("t", {"a", "b"})}},
       lines({"{b}.", "{a}.", "1 { x } 1.", "1 { y ; z } 1.", "t :- a, b.", ":- not t."})},
      {"empty category list",
       {{}, {{{}, "/c"}}, {}},
       lines({"1 {  } 1.", ":- not t."})},
  };
  // Each case compares the whole program text, so order and spacing count as well as content.
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(c.program), c.expected) << c.name;
  }
}

TEST(AspProgramText, ComparisonLinks) {
  struct Case {
    const char* name;
    Program program;
    std::string expected;
  };
  // Two rules with the identical comparison, to show the link rules are not repeated per rule.
  const RuleRecord compares_temp_x =
      rule("hot(X)", {"tavix_temp_gt_30(X)"}, std::nullopt, {temp_x_gt_30()});
  const RuleRecord compares_again =
      rule("warm(X)", {"tavix_temp_gt_30(X)"}, std::nullopt, {temp_x_gt_30()});
  // A link is written per numeric (Number or Density) source whose atom has arguments and matches
  // the comparison's atom, once per distinct ground atom. A ground argument in the comparison must
  // match the source: temp(X, a) finds nothing in temp(a, b). Source arguments are rejoined with
  // ", " in the link head, and a comparison whose last field is false gets no link.
  const Case cases[] = {
      {"same comparison in two rules links once",
       {{source("temp(a)", DataType::Number), source("temp(b)", DataType::Density)},
        {},
        {compares_temp_x, compares_again}},
       lines({"tavix_temp_gt_30(a) :- temp_a_gt_30.", "tavix_temp_gt_30(b) :- temp_b_gt_30.",
              "hot(X) :- tavix_temp_gt_30(X).", "warm(X) :- tavix_temp_gt_30(X).", ":- not t."})},
      {"source with the same atom twice links once",
       {{source("temp(a)", DataType::Number), source("temp(a)", DataType::Number)},
        {},
        {compares_temp_x}},
       lines({"tavix_temp_gt_30(a) :- temp_a_gt_30.", "hot(X) :- tavix_temp_gt_30(X).",
              ":- not t."})},
      {"no link to a numeric source without arguments",
       {{source("temp", DataType::Number)}, {}, {compares_temp_x}},
       lines({"hot(X) :- tavix_temp_gt_30(X).", ":- not t."})},
      {"no link to a probability or boolean source",
       {{source("temp(a)"), source("temp(b)", DataType::Boolean)}, {}, {compares_temp_x}},
       lines({"hot(X) :- tavix_temp_gt_30(X).", ":- not t."})},
      {"no link where the ground argument differs",
       {{source("temp(a, b)", DataType::Number), source("temp(b)", DataType::Number)},
        {},
        {rule("hot", {"tavix_temp_lt_5(X, a)"}, std::nullopt,
              {{5.0, "temp(X, a)", "tavix_temp_lt_5(X, a)", '<', true}})}},
       lines({"hot :- tavix_temp_lt_5(X, a).", ":- not t."})},
      {"arguments joined with comma and blank",
       {{source("temp(a,b)", DataType::Number)},
        {},
        {rule("hot", {"tavix_temp_lt_5(X, b)"}, std::nullopt,
              {{5.0, "temp(X, b)", "tavix_temp_lt_5(X, b)", '<', true}})}},
       lines({"tavix_temp_lt_5(a, b) :- temp_a_b_lt_5.", "hot :- tavix_temp_lt_5(X, b).",
              ":- not t."})},
      {"ground comparison gets no link",
       {{source("temp(a)", DataType::Number)},
        {},
        {rule("hot", {"temp_a_gt_30"}, std::nullopt,
              {{30.0, "temp(a)", "temp_a_gt_30", '>', false}})}},
       lines({"hot :- temp_a_gt_30.", ":- not t."})},
  };
  // The rules' own lines follow the links unchanged, with the comparison literal kept as written.
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(c.program), c.expected) << c.name;
  }
}

TEST(AspProgramText, ProbabilisticRules) {
  struct Case {
    const char* name;
    Program program;
    std::string expected;
  };
  // Cause numbers count per exact head text: a takes 0 then 1, while alarm(X) and alarm(Y) each
  // start at 0. A domain keeps body literals that are neither sources nor comparison literals,
  // categories and negated literals included, with their spacing kept. It is dropped when nothing
  // remains, and a head with variables but no argument list gets empty parentheses.
  const Case cases[] = {
      {"numbered per exact head text",
       {{}, {}, {rule("a", {"b"}, 0.1), rule("c", {}, 0.2), rule("a", {"d"}, 0.3)}},
       lines({"{a_cause_0}.", "a :- a_cause_0, b.", "{c_cause_0}.", "c :- c_cause_0.",
              "{a_cause_1}.", "a :- a_cause_1, d.", ":- not t."})},
      {"heads differing in variables share number 0",
       {{}, {}, {rule("alarm(X)", {"room(X)"}, 0.5), rule("alarm(Y)", {"zone(Y)"}, 0.6)}},
       lines({"{alarm_cause_0(X)} :- room(X).", "alarm(X) :- alarm_cause_0(X), room(X).",
              "{alarm_cause_0(Y)} :- zone(Y).", "alarm(Y) :- alarm_cause_0(Y), zone(Y).",
              ":- not t."})},
      {"ground head with arguments",
       {{}, {}, {rule("alarm(house)", {}, 0.5)}},
       lines({"{alarm_house_cause_0}.", "alarm(house) :- alarm_house_cause_0.", ":- not t."})},
      {"variable head whose literals are all sources or comparisons has no domain",
       {{source("rain(today)"), source("temp(a)", DataType::Number)},
        {},
        {rule("wet(X)", {"rain(X)", "not tavix_temp_gt_30(X)"}, 0.7, {temp_x_gt_30()})}},
       lines({"{rain(today)}.", "tavix_temp_gt_30(a) :- temp_a_gt_30.", "{wet_cause_0(X)}.",
              "wet(X) :- wet_cause_0(X), rain(X), not tavix_temp_gt_30(X).", ":- not t."})},
      {"negated undeclared literals stay in the domain, as written",
       {{source("rain")},
        {{{"high"}, "/c"}},
        {rule("out(X, Y)", {"room(X)", "not  closed(Y)", "rain", "high"}, 0.4)}},
       lines({"{rain}.", "1 { high } 1.", "{out_cause_0(X, Y)} :- room(X), not  closed(Y), high.",
              "out(X, Y) :- out_cause_0(X, Y), room(X), not  closed(Y), rain, high.",
              ":- not t."})},
      {"variable head without argument list gets empty parentheses",
       {{}, {}, {rule("Alarm", {"room"}, 0.5)}},
       lines({"{Alarm_cause_0()} :- room.", "Alarm :- Alarm_cause_0(), room.", ":- not t."})},
      {"fact and rule without probability",
       {{}, {}, {rule("a", {}), rule("b", {"a", "not c"})}},
       lines({"a.", "b :- a, not c.", ":- not t."})},
  };
  // Same whole-text comparison as the other tables.
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(c.program), c.expected) << c.name;
  }
}

TEST(AspProgramText, CategoricalSourceRecordIsABrokenInvariant) {
  Program p;
  // A categorical source given as a plain SourceRecord makes asp_program_text throw FatalError;
  // categories must come as CategoricalSourceRecord.
  p.sources = {source("mood", DataType::Categorical)};
  EXPECT_THROW(text_of(p), FatalError);
}

TEST(AspRuleLine, WritesOneLine) {
  struct Case {
    RuleRecord rule;
    const char* expected;
  };
  // Without cause atoms, a probabilistic rule becomes a choice of its head, conditioned on the
  // body when there is one.
  const Case cases[] = {
      {rule("room(kitchen)", {}), "room(kitchen).\n"},
      {rule("ok", {"not wet"}), "ok :- not wet.\n"},
      {rule("a(X)", {"b(X)", "not c", "d"}), "a(X) :- b(X), not c, d.\n"},
      {rule("wet", {"rain"}, 0.5), "{wet} :- rain.\n"},
      {rule("wet", {}, 0.5), "{wet}.\n"},
  };
  // The head serves as the case label, since the rule records have no name field.
  for (const Case& c : cases) {
    EXPECT_EQ(asp_rule_line(c.rule), c.expected) << c.rule.head;
  }
}

}  // namespace
}  // namespace tavix
