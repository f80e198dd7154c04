// Rule statements: head, probability, comparisons with their generated names,
// and body literals, including what leftmost-first searching makes of
// malformed rules.
#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "language/concepts.h"
#include "language/matching.h"

namespace tavix {

void PrintTo(const ComparisonRecord& c, std::ostream* os) {
  *os << "{" << c.threshold << " \"" << c.comp_atom << "\" \"" << c.name << "\" " << c.op << " "
      << c.has_variables << "}";
}

namespace {

using Literals = std::vector<std::string>;
using Comparisons = std::vector<ComparisonRecord>;

struct RuleCase {
  std::string statement;
  std::string head;
  std::optional<double> probability;
  Comparisons comparisons;
  Literals literals;
};

void check(const RuleCase& c) {
  auto record = rule_parse(c.statement);
  ASSERT_TRUE(record.has_value()) << c.statement;
  EXPECT_EQ(record->head, c.head) << c.statement;
  EXPECT_EQ(record->probability, c.probability) << c.statement;
  EXPECT_EQ(record->comparisons, c.comparisons) << c.statement;
  EXPECT_EQ(record->literals, c.literals) << c.statement;
  EXPECT_EQ(record->text, c.statement);
}

TEST(RuleParse, WorkedExamples) {
  const RuleCase cases[] = {
      {"hot <- P(0.8) if temp > 25.5 and not humid.",
       "hot",
       0.8,
       {{25.5, "temp", "temp_gt_25_5", '>', false}},
       {"temp_gt_25_5", "not humid"}},
      {"warm(R) if temp(R) < 18 and occupied(R).",
       "warm(R)",
       std::nullopt,
       {{18.0, "temp(R)", "tavix_temp_lt_18(R)", '<', true}},
       {"tavix_temp_lt_18(R)", "occupied(R)"}},
      {"cold if not temp < -5.",
       "cold",
       std::nullopt,
       {{-5.0, "temp", "temp_lt__5", '<', false}},
       {"not temp_lt__5"}},
      {"alarm <- P(0.01).", "alarm", 0.01, {}, {}},
      {"fire.", "fire", std::nullopt, {}, {}},
      {"a(X, Y) if b(X) and c(Y).", "a(X, Y)", std::nullopt, {}, {"b(X)", "c(Y)"}},
  };
  for (const RuleCase& c : cases) check(c);
}

TEST(RuleParse, LeftmostFirstConsequences) {
  const RuleCase cases[] = {
      {"The cat sat on the mat.", "mat", std::nullopt, {}, {}},
      {"We go home if it rains.", "home", std::nullopt, {}, {"it", "rains"}},
      // "<-" without P(...) leaves only the word before the final full stop.
      {"a <- b.", "b", std::nullopt, {}, {}},
      // Malformed probabilities: the match starts further right.
      {"a <- P(0.5 ) if b.", "0", std::nullopt, {}, {}},
      {"a <- P(.5) if b.", "b", std::nullopt, {}, {}},
      {"a if b if c.", "a", std::nullopt, {}, {"b", "if", "c"}},
      // Text before the rule is ignored, the first match alone counts.
      {"noise, ; fire. smoke.", "fire", std::nullopt, {}, {}},
  };
  for (const RuleCase& c : cases) check(c);
}

TEST(RuleParse, BodyLiterals) {
  const RuleCase cases[] = {
      // An operator needs white space on both sides; "=" is no operator.
      {"hot if temp>20.", "hot", std::nullopt, {}, {"temp", "20"}},
      {"hot if temp >= 20.", "hot", std::nullopt, {}, {"temp", "20"}},
      {"q if p(a and b).", "q", std::nullopt, {}, {"p(a   b)"}},
      {"q if sand and and_x.", "q", std::nullopt, {}, {"sand", "and_x"}},
      {"q if a(X) AND b(X).", "q", std::nullopt, {}, {"a(X)", "AND", "b(X)"}},
      {"q if NOT bird.", "q", std::nullopt, {}, {"NOT", "bird"}},
      {"q if a, b c;d.", "q", std::nullopt, {}, {"a", "b", "c", "d"}},
      {"q if not  a and not\u00A0b(X).", "q", std::nullopt, {}, {"not  a", "not\u00A0b(X)"}},
      // Unicode word boundaries: "and" inside a longer word stays.
      {"q if \u00E9and and b.", "q", std::nullopt, {}, {"\u00E9and", "b"}},
      {"q if a and\u0301 b.", "q", std::nullopt, {}, {"a", "and\u0301", "b"}},
      // "²" is no word character: no comparison forms around it.
      {"q if x\u00B2 > 5.", "q", std::nullopt, {}, {"x", "5"}},
  };
  for (const RuleCase& c : cases) check(c);
}

TEST(RuleParse, Comparisons) {
  const RuleCase cases[] = {
      {"p if Temp > 5.",
       "p",
       std::nullopt,
       {{5.0, "Temp", "tavix_Temp_gt_5()", '>', true}},
       {"tavix_Temp_gt_5"}},
      {"q if t > 5 and t > 5.",
       "q",
       std::nullopt,
       {{5.0, "t", "t_gt_5", '>', false}, {5.0, "t", "t_gt_5", '>', false}},
       {"t_gt_5", "t_gt_5"}},
      {"q if t > +07.50.", "q", std::nullopt, {{7.5, "t", "t_gt_7_5", '>', false}}, {"t_gt_7_5"}},
      {"q if t < 20.5.", "q", std::nullopt, {{20.5, "t", "t_lt_20_5", '<', false}}, {"t_lt_20_5"}},
      {"q if dist(car,home) < 3.",
       "q",
       std::nullopt,
       {{3.0, "dist(car,home)", "dist_car_home_lt_3", '<', false}},
       {"dist_car_home_lt_3"}},
      // Arguments of a variable comparison are normalised to ", ".
      {"q(X) if dist(X,  home) < 3 and ok.",
       "q(X)",
       std::nullopt,
       {{3.0, "dist(X,  home)", "tavix_dist_lt_3(X, home)", '<', true}},
       {"tavix_dist_lt_3(X, home)", "ok"}},
      {"q if t < -0.", "q", std::nullopt, {{-0.0, "t", "t_lt__0", '<', false}}, {"t_lt__0"}},
      {"q if t\u00A0<\u3000\u0031.",
       "q",
       std::nullopt,
       {{1.0, "t", "t_lt_1", '<', false}},
       {"t_lt_1"}},
      {"q if temp(room 1) > 5.",
       "q",
       std::nullopt,
       {{5.0, "temp(room 1)", "temp_room_1_gt_5", '>', false}},
       {"temp_room_1_gt_5"}},
      // Each search starts where the previous match ended, even inside a word.
      {"h if t > 5x > 3.",
       "h",
       std::nullopt,
       {{5.0, "t", "t_gt_5", '>', false}, {3.0, "x", "x_gt_3", '>', false}},
       {"t_gt_5x_gt_3"}},
      {"q if x > 1 y < 2.",
       "q",
       std::nullopt,
       {{1.0, "x", "x_gt_1", '>', false}, {2.0, "y", "y_lt_2", '<', false}},
       {"x_gt_1", "y_lt_2"}},
  };
  for (const RuleCase& c : cases) check(c);
  // -0 keeps its sign, which the name shows.
  auto record = rule_parse("q if t < -0.");
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(std::signbit(record->comparisons[0].threshold));
}

TEST(RuleParse, Probabilities) {
  struct Case {
    std::string statement;
    std::optional<double> probability;
  };
  const Case cases[] = {
      {"a <- P(0.9).", 0.9},
      {"a <- P(1.5).", 1.5},  // no range check
      {"a <- P(0.25) if b.", 0.25},
      {"a <- P(1.0000000000000000000000001).", 1.0},
      // Non-ASCII digits pass the pattern but do not convert: no probability.
      {"a <- P(0.\u0665).", std::nullopt},
  };
  for (const Case& c : cases) {
    auto record = rule_parse(c.statement);
    ASSERT_TRUE(record.has_value()) << c.statement;
    EXPECT_EQ(record->head, "a") << c.statement;
    EXPECT_EQ(record->probability, c.probability) << c.statement;
  }
}

TEST(RuleParse, ThresholdsThatDoNotConvertDropTheStatement) {
  const std::string huge = "1" + std::string(400, '0');
  const std::string statements[] = {
      "q if t > \u0663.",
      "q if t > 1.\u0665.",
      "q if ok and t < " + huge + ".",
  };
  for (const std::string& s : statements) EXPECT_EQ(rule_parse(s), std::nullopt) << s;
  // Below the smallest subnormal the nearest double is zero: that converts.
  auto record = rule_parse("q if t > 0." + std::string(400, '0') + "1.");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->literals, (Literals{"t_gt_0"}));
}

// Long words and runs must neither take quadratic time nor run into PCRE2's
// match limit (which is a fatal error, never "no match").
TEST(RuleParse, LongStatementsStayWithinLimits) {
  const std::string word(200'000, 'a');
  auto record = rule_parse(word + " b.");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->head, "b");
  EXPECT_EQ(rule_parse(word + " )."), std::nullopt);
  std::string body = "x if ";
  for (int i = 0; i < 50'000; ++i) body += "t > 5 and ";
  record = rule_parse(body + "y.");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->comparisons.size(), 50'000u);
  EXPECT_EQ(record->literals.size(), 50'001u);
  EXPECT_EQ(categorical_source_parse(std::string(200'000, '{') + "}."), std::nullopt);
  // An unclosed "(" after the first word: the source form starts at the second.
  auto source = source_parse(word + "(" + word + " <- source(\"/a\", Number).");
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->atom, word);
}

TEST(RuleParse, NoRuleForm) {
  for (const char* s : {"", ".", "a <- source(\"/a\", Number).", "x -> target(\"/x\").", "a ."}) {
    EXPECT_EQ(rule_parse(s), std::nullopt) << s;
  }
}

TEST(RuleParse, ExplicitLengthsWithNul) {
  auto record = rule_parse(std::string("a\0b.", 4));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->head, "b");
  EXPECT_EQ(record->text, std::string("a\0b.", 4));
}

// The matchers are shared: searches from many threads at once give the same
// records as one thread alone.
TEST(RuleParse, ConcurrentParsing) {
  const std::string statement = "hot(R) <- P(0.8) if temp(R) > 25.5 and not humid.";
  const auto expected = rule_parse(statement);
  ASSERT_TRUE(expected.has_value());
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (rule_parse(statement) != expected) ++mismatches[t];
        if (!source_parse("x <- source(\"/x\", Number).")) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace tavix
