// Cutting model texts into statements, and the source, categorical source and
// target forms of the statement grammar.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "language/concepts.h"
#include "language/matching.h"
#include "support/fatal_error.h"

namespace tavix {

// Lets gtest print a SourceRecord in failure messages, with the data type shown as its integer
// value.
void PrintTo(const SourceRecord& r, std::ostream* os) {
  *os << "{atom=\"" << r.atom << "\" topic=\"" << r.topic
      << "\" data_type=" << static_cast<int>(r.data_type) << "}";
}

namespace {

using Statements = std::vector<std::string>;

// One cut of a whole model text; `what` names the case in the failure message.
struct CutCase {
  const char* what;
  std::string model;
  Statements expected;
};

TEST(ModelStatements, CutsLinesCommentsAndFullStops) {
  // A line break joins the pieces with one blank. A "#" cuts the rest of its line even inside
  // quotes, so "/x#y" loses its tail and joins with the next line. A full stop followed by an
  // ASCII digit does not end a statement, but one before a non-ASCII digit does.
  const CutCase cases[] = {
      {"one statement", "fire.", {"fire."}},
      {"two on one line", "fire. smoke.", {"fire.", "smoke."}},
      {"statement over two lines gets one blank",
       "temp <- source(\"/s/t\",\n    Number).",
       {"temp <- source(\"/s/t\", Number)."}},
      {"line break inside a body", "hot if\ntemp > 5.", {"hot if temp > 5."}},
      {"comment line contributes nothing", "# a comment.\nfire.\n", {"fire."}},
      {"comment after a statement cuts only its line", "fire. # done. x.\nsmoke.",
       {"fire.", "smoke."}},
      {"hash inside a topic cuts the line there",
       "a <- source(\"/x#y\", Boolean).\nb.", {"a <- source(\"/x b."}},
      {"CRLF line ends", "fire.\r\nsmoke.\r\n", {"fire.", "smoke."}},
      {"CR inside a line stays", "a\rb.", {"a\rb."}},
      {"blank and white-space lines skipped", "\n   \n\t\n fire. \n\n", {"fire."}},
      {"probability full stop does not end", "a <- P(0.9).", {"a <- P(0.9)."}},
      {"threshold full stop does not end", "h if t > 20.5.", {"h if t > 20.5."}},
      {"full stop before a letter ends", "a.b.", {"a.", "b."}},
      {"full stop before a non-ASCII digit ends", "a.\u0663b.", {"a.", "\u0663b."}},
      {"lone full stop is a statement", "a. . b.", {"a.", ".", "b."}},
      {"full stop inside a topic splits the statement", "a <- source(\"/a.b\", Number).",
       {"a <- source(\"/a.", "b\", Number)."}},
      {"text after the last full stop dropped", "fire. smoke", {"fire."}},
      {"no full stop at all", "fire", {}},
      {"empty model", "", {}},
      {"Unicode white space trimmed", "\u3000fire.\u00A0\u2003smoke.\u2028", {"fire.", "smoke."}},
      {"zero width space is no white space", "\u200Bfire.", {"\u200Bfire."}},
      {"NUL kept inside a statement", std::string("x\0y.", 4), {std::string("x\0y.", 4)}},
  };
  for (const CutCase& c : cases) {
    EXPECT_EQ(model_statements(c.model), c.expected) << c.what;
  }
}

TEST(ModelStatements, LinesIterator) {
  ModelLines lines("  a  \r\n# c\n\n b # x\r\n\u00A0c");
  std::vector<std::string> kept;
  while (auto line = lines.next()) kept.emplace_back(*line);
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "b", "c"}));
  // Once the lines are used up, next keeps returning nullopt.
  EXPECT_EQ(lines.next(), std::nullopt);
}

TEST(ModelStatements, SplitStatementsTrimsPieces) {
  // Pieces are trimmed, and ".c" after the last full stop is dropped. In "x.5." the stop before
  // "5" does not end the piece, and " y.0" has no ending stop, so it is dropped.
  EXPECT_EQ(split_statements("  a.  b .c"), (Statements{"a.", "b ."}));
  EXPECT_EQ(split_statements("x.5. y.0"), (Statements{"x.5."}));
}

// The form that the compile would pick, trying the parsers in its order.
std::string form_of(std::string_view statement) {
  // The first parser that accepts decides the form. rule_parse comes last because its search
  // accepts many statements the other forms reject, such as half of a split source statement.
  if (categorical_source_parse(statement)) return "categorical";
  if (source_parse(statement)) return "source";
  if (target_parse(statement)) return "target";
  if (rule_parse(statement)) return "rule";
  return "none";
}

TEST(StatementForms, EachStatementGoesToItsForm) {
  struct Case {
    std::string statement;
    std::string form;
  };
  // Data type names are case sensitive, and Categorical needs braces. A topic must start with "/"
  // and may not hold "-", a blank or a trailing "/". White space is needed around "<-" and after
  // the comma, and target takes a single argument.
  const Case cases[] = {
      {"{a, b} <- source(\"/c\", Categorical).", "categorical"},
      {"temp <- source(\"/t\", Number).", "source"},
      {"alarm -> target(\"/alarm\").", "target"},
      {"fire.", "rule"},
      {"temp <- source(\"/t\", number).", "none"},
      {"temp <- source(\"/t\", Categorical).", "none"},
      {"{a} <- source(\"/t\", Number).", "none"},
      {"t <- source(\"/a-b\", Number).", "none"},
      {"t <- source(\"/a b\", Number).", "none"},
      {"t <- source(\"/a/\", Number).", "none"},
      {"t <- source(\"a\", Number).", "none"},
      {"t<-source(\"/a\", Number).", "none"},
      {"t <- source(\"/a\",Number).", "none"},
      {"{} <- source(\"/c\", Categorical).", "none"},
      {"x -> target(\"/a\", Number).", "none"},
      {".", "none"},
      // A full stop inside a topic splits the statement: the first half ends
      // in a word and a full stop, which is a fact.
      {"a <- source(\"/a.", "rule"},
      {"b\", Number).", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(form_of(c.statement), c.form) << c.statement;
  // The first half of a statement split inside its topic is the fact a.
  auto fact = rule_parse("a <- source(\"/a.");
  // Parsed as a fact: head a, no probability and no body literals.
  ASSERT_TRUE(fact.has_value());
  EXPECT_EQ(fact->head, "a");
  EXPECT_EQ(fact->probability, std::nullopt);
  EXPECT_TRUE(fact->literals.empty());
}

TEST(StatementForms, SourceRecords) {
  struct Case {
    std::string statement;
    SourceRecord expected;
  };
  // Words before the atom and text after the full stop are ignored. Atoms and topics may hold
  // non-ASCII letters and digits, and Unicode white space separates the tokens.
  const Case cases[] = {
      {"temp <- source(\"/sensors/temp\", Number).",
       {"temp", "/sensors/temp", DataType::Number}},
      {"p <- source(\"/p\", Probability).", {"p", "/p", DataType::Probability}},
      {"d <- source(\"/d\", Density).", {"d", "/d", DataType::Density}},
      {"b <- source(\"/b\", Boolean).", {"b", "/b", DataType::Boolean}},
      {"temp(room 1) <- source(\"/t\", Number).", {"temp(room 1)", "/t", DataType::Number}},
      {"temp(a,b) <- source(\"/t_1/x2\", Density).", {"temp(a,b)", "/t_1/x2", DataType::Density}},
      {"junk words x <- source(\"/a\", Boolean). more", {"x", "/a", DataType::Boolean}},
      {"\u00E9t\u00E9 <- source(\"/\u00E9/\u0663\", Boolean).",
       {"\u00E9t\u00E9", "/\u00E9/\u0663", DataType::Boolean}},
      {"a\u00A0<-\u3000source(\"/a\",\u2003Number).", {"a", "/a", DataType::Number}},
  };
  for (const Case& c : cases) {
    auto record = source_parse(c.statement);
    ASSERT_TRUE(record.has_value()) << c.statement;
    EXPECT_EQ(*record, c.expected) << c.statement;
  }
}

TEST(StatementForms, TargetRecords) {
  // Leading words are ignored, and in these cases the record's data type comes back as
  // Probability.
  auto record = target_parse("junk words alarm -> target(\"/alarm/out\").");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, (SourceRecord{"alarm", "/alarm/out", DataType::Probability}));
  record = target_parse("fly(tweety) -> target(\"/f\").");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, (SourceRecord{"fly(tweety)", "/f", DataType::Probability}));
  // The arrow must point to the target; "<-" with target is rejected.
  EXPECT_EQ(target_parse("alarm <- target(\"/a\")."), std::nullopt);
}

TEST(StatementForms, Categories) {
  struct Case {
    std::string statement;
    std::vector<std::string> categories;
    std::string topic;
  };
  // Empty pieces are dropped, repeats are kept, and blanks and punctuation inside a piece stay. An
  // all-empty list still parses. "{{a}" keeps its inner brace, and with "{x} {y}" only the last
  // group counts.
  const Case cases[] = {
      {"{red, green, blue} <- source(\"/light\", Categorical).", {"red", "green", "blue"},
       "/light"},
      {"{a, b, , a} <- source(\"/c\", Categorical).", {"a", "b", "a"}, "/c"},
      {"{ , ,} <- source(\"/c\", Categorical).", {}, "/c"},
      {"{red light,x-y.z} <- source(\"/c\", Categorical).", {"red light", "x-y.z"}, "/c"},
      {"{\u00A0a\u3000} <- source(\"/c\", Categorical).", {"a"}, "/c"},
      {"noise {a} <- source(\"/c\", Categorical).", {"a"}, "/c"},
      {"{{a} <- source(\"/c\", Categorical).", {"{a"}, "/c"},
      {"{x} {y} <- source(\"/c\", Categorical).", {"y"}, "/c"},
  };
  for (const Case& c : cases) {
    auto record = categorical_source_parse(c.statement);
    ASSERT_TRUE(record.has_value()) << c.statement;
    EXPECT_EQ(record->categories, c.categories) << c.statement;
    EXPECT_EQ(record->topic, c.topic) << c.statement;
  }
  // Braces alone are not enough; the data type must be Categorical.
  EXPECT_EQ(categorical_source_parse("{a} <- source(\"/c\", Number)."), std::nullopt);
}

TEST(StatementForms, CategoryPiecesIterator) {
  // Splits on commas, trims each piece and skips empty ones.
  CategoryPieces pieces(",a,, b ,");
  std::vector<std::string> seen;
  while (auto piece = pieces.next()) seen.push_back(*piece);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pieces.next(), std::nullopt);
}

// Word characters follow the language's own definition, not PCRE2's:
// combining marks, connector punctuation and joiners are word characters,
// No characters such as "²" are not.
TEST(StatementForms, UnicodeWordCharacters) {
  struct Case {
    std::string statement;
    std::optional<std::string> atom;
  };
  // A combining accent, a connector, a joiner, a vowel sign and a letter-number all continue a
  // word. Superscript two and the zero-width space do not, so those atoms fail to parse.
  const Case cases[] = {
      {"cafe\u0301 <- source(\"/s\", Boolean).", "cafe\u0301"},
      {"a\u203Fb <- source(\"/s\", Boolean).", "a\u203Fb"},
      {"a\u200Db <- source(\"/s\", Boolean).", "a\u200Db"},
      {"\u0915\u093F <- source(\"/s\", Boolean).", "\u0915\u093F"},
      {"x\u2165 <- source(\"/s\", Boolean).", "x\u2165"},
      {"x\u00B2 <- source(\"/s\", Boolean).", std::nullopt},
      {"x\u200B <- source(\"/s\", Boolean).", std::nullopt},
  };
  for (const Case& c : cases) {
    auto record = source_parse(c.statement);
    // A missing atom means the whole statement must be rejected.
    if (c.atom) {
      ASSERT_TRUE(record.has_value()) << c.statement;
      EXPECT_EQ(record->atom, *c.atom) << c.statement;
    } else {
      EXPECT_EQ(record, std::nullopt) << c.statement;
    }
  }
}

TEST(StatementForms, InvalidUtf8IsFatalNotNoMatch) {
  // "\xff" is never valid UTF-8, and "\xc3" lacks its continuation byte. Both raise FatalError
  // rather than returning nullopt.
  EXPECT_THROW(source_parse("a <- source(\"/\xff\", Number)."), FatalError);
  EXPECT_THROW(rule_parse("\xc3 fire."), FatalError);
}

TEST(Matchers, IterationAndReplaceAll) {
  const Matcher& literals = literal_matcher();
  std::vector<std::string> found;
  // Each match's "literal" group keeps a "not " prefix and parenthesised arguments with their
  // commas and blanks.
  for (const Match& m : literals.find_all("a, not b(X, y)  c")) {
    found.emplace_back(*m.group("literal"));
  }
  EXPECT_EQ(found, (std::vector<std::string>{"a", "not b(X, y)", "c"}));
  // Only a whole-word "and" is replaced, so "andand" and "x_and" stay.
  EXPECT_EQ(and_matcher().replace_all("and a and b andand x_and and", " "),
            "  a   b andand x_and  ");
}

TEST(Matchers, SearchStartsAtOffsetAndReportsUnsetGroups) {
  // The search starts at offset 2, skips "a." and finds "b." at absolute offset 3. Unset optional
  // groups give nullopt, while an unknown group name is fatal.
  auto m = rule_matcher().search("a. b.", 2);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->start(), 3u);
  EXPECT_EQ(*m->group("atom"), "b");
  EXPECT_EQ(m->group("probability"), std::nullopt);
  EXPECT_EQ(m->group("body"), std::nullopt);
  EXPECT_THROW(m->group("no_such_group"), FatalError);
}

}  // namespace
}  // namespace tavix
