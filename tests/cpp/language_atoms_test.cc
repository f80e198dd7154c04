// Text operations on atoms and the names the compiler generates for
// comparisons and probabilistic rules.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "language/concepts.h"
#include "language/matching.h"
#include "language/unicode_classes.h"

namespace tavix {
namespace {

using Texts = std::vector<std::string>;

TEST(AtomOperations, PredicateAndNotPrefix) {
  // The predicate is the text before the first '(', or the whole atom when it has none.
  EXPECT_EQ(atom_predicate("temp(room1)"), "temp");
  EXPECT_EQ(atom_predicate("alarm"), "alarm");
  EXPECT_EQ(atom_predicate("p(a(b))"), "p");
  struct Case {
    std::string literal, expected;
  };
  // Exactly "not " with one ASCII space is removed, again and again: "not  a" keeps its second
  // blank, and a parenthesis or a no-break space after "not" blocks removal.
  const Case cases[] = {
      {"not not a", "a"}, {"not  a", " a"}, {"nota", "nota"},
      {"not(a)", "not(a)"}, {"not\u00A0a", "not\u00A0a"}, {"a", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_not_prefix(c.literal), c.expected) << c.literal;
}

TEST(AtomOperations, Arguments) {
  struct Case {
    std::string atom;
    std::optional<Texts> expected;
  };
  // No '(' or no closing ')' gives nothing; otherwise each comma splits and each part is trimmed
  // of Unicode white space, empty parts included, so "p()" yields one empty argument rather than
  // none.
  const Case cases[] = {
      {"dist(car, home)", Texts{"car", "home"}},
      {"alarm", std::nullopt},
      {"p(a", std::nullopt},
      {"p(a,,b)", Texts{"a", "", "b"}},
      {"p( )", Texts{""}},
      {"p()", Texts{""}},
      {"p(\u3000x\u00A0 ,y)", Texts{"x", "y"}},
      {"temp(room 1)", Texts{"room 1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(atom_arguments(c.atom), c.expected) << c.atom;
}

TEST(AtomOperations, HasVariables) {
  struct Case {
    std::string atom;
    bool expected;
  };
  // True when the bare atom or some trimmed argument starts with an Uppercase code point,
  // Other_Uppercase included; a leading '_', a digit, an empty argument or a title case letter
  // does not count.
  const Case cases[] = {
      {"temp(X)", true},      {"temp(room1)", false},  {"temp(a, Y)", true},
      {"Temp", true},         {"temp", false},         {"p(_X)", false},
      {"p(, x)", false},      {"p( Y)", true},         {"p(a,\u3000Y)", true},
      {"", false},            {"p()", false},          {"\u00C9lan", true},
      {"p(\u00E9, \u0394)", true},  // Greek capital delta
      {"p(\u2163)", true},          // Roman numeral four: Other_Uppercase
      {"\u24B6", true},             // circled capital A: Other_Uppercase
      {"\u01C5", false},            // title case Dz is not Uppercase
      {"p(1, x)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_variables(c.atom), c.expected) << c.atom;
}

TEST(AtomOperations, SanitizeAndTrim) {
  struct Case {
    std::string text, expected;
  };
  // Letters, numbers of every kind and '_' stay; each other code point, a NUL byte and an
  // undecodable byte each become one '_'.
  const Case sanitize[] = {
      {"temp\u00E9rature(X, y)", "temp\u00E9rature_X__y_"},
      {"a\u2013b", "a_b"},          // one "_" per character, not per byte
      {"x\u00B2", "x\u00B2"},      // No is alphanumeric
      {"x\u2165", "x\u2165"},      // Nl too
      {"e\u0301", "e_"},            // a combining mark is not
      {"a_b", "a_b"},
      {std::string("a\0b", 3), "a_b"},
      {"\xff" "a", "_a"},
  };
  for (const Case& c : sanitize) EXPECT_EQ(sanitize_identifier(c.text), c.expected) << c.text;
  const Case trim[] = {{"__a_b__", "a_b"}, {"__", ""}, {"", ""}, {"a", "a"}};
  for (const Case& c : trim) EXPECT_EQ(trim_underscores(c.text), c.expected) << c.text;
}

TEST(GeneratedNames, ThresholdText) {
  struct Case {
    double value;
    std::string expected;
  };
  // Shortest round-trip digits, never an exponent, with '.' and '-' written as '_' and no fraction
  // on integral values; beyond the significant digits come zeros, so 2^63 prints as ...776000, and
  // -0.0 keeps its sign as "_0".
  const Case cases[] = {
      {20.5, "20_5"},
      {18.0, "18"},
      {-3.25, "_3_25"},
      {0.001, "0_001"},
      {0.1, "0_1"},
      {0.0, "0"},
      {-0.0, "_0"},
      {7.5, "7_5"},
      {1e21, "1" + std::string(21, '0')},
      {9223372036854775808.0, "9223372036854776000"},  // 2^63
      {1e-7, "0_0000001"},
      {1000000000000000.5, "1000000000000000_5"},
      {123456.789, "123456_789"},
      {0.1 + 0.2, "0_30000000000000004"},
      {5e-324, "0_" + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
  };
  for (const Case& c : cases) EXPECT_EQ(threshold_text(c.value), c.expected) << c.value;
}

TEST(GeneratedNames, ComparisonAndCauseNames) {
  // The atom is sanitized, trimmed of end underscores and suffixed: "temp(room1)" gives
  // "temp_room1_", then "temp_room1", then "temp_room1_gt_20_5".
  EXPECT_EQ(comparison_atom_name("temp", 20.5, '>'), "temp_gt_20_5");
  EXPECT_EQ(comparison_atom_name("temp(room1)", 20.5, '>'), "temp_room1_gt_20_5");
  EXPECT_EQ(comparison_atom_name("dist(car, home)", 3.0, '<'), "dist_car__home_lt_3");
  EXPECT_EQ(comparison_atom_name("temp", -5.0, '<'), "temp_lt__5");
  EXPECT_EQ(comparison_atom_name("temp(kitchen)", 30.0, '>'), "temp_kitchen_gt_30");
  // An atom of underscores only trims to nothing; the next two lines show "room 1" and "room_1"
  // giving the same name.
  EXPECT_EQ(comparison_atom_name("__", 1.0, '<'), "_lt_1");
  EXPECT_EQ(comparison_atom_name("temp(room 1)", 5.0, '>'), "temp_room_1_gt_5");
  EXPECT_EQ(comparison_atom_name("temp(room_1)", 5.0, '>'), "temp_room_1_gt_5");
  EXPECT_EQ(comparison_atom_name("t\u00E9(\u0394)", 5.0, '>'), "t\u00E9_\u0394_gt_5");
  // The tavix_ form, as the next line's combining accent shows, does not sanitize the atom.
  EXPECT_EQ(variable_comparison_atom_name("temp", 20.5, '>'), "tavix_temp_gt_20_5");
  EXPECT_EQ(variable_comparison_atom_name("te\u0301mp", 1.0, '<'), "tavix_te\u0301mp_lt_1");
  EXPECT_EQ(cause_atom_name("alarm", 0), "alarm_cause_0");
  EXPECT_EQ(cause_atom_name("alarm", 1), "alarm_cause_1");
  EXPECT_EQ(cause_atom_name("fire(house)", 2), "fire_house_cause_2");
  // Indices up to the largest 32-bit unsigned value print in full.
  EXPECT_EQ(cause_atom_name("wet", 4294967295u), "wet_cause_4294967295");
  // Only the predicate is used: "_a-b_" sanitizes to "_a_b_" and trims to "a_b".
  EXPECT_EQ(cause_predicate_name("fly(X)", 0), "fly_cause_0");
  EXPECT_EQ(cause_predicate_name("_a-b_(X)", 3), "a_b_cause_3");
}

// The field order follows the ComparisonRecord literal compared below; the name stays empty and
// the flag comes from has_variables.
ComparisonRecord comparison(std::string atom, double threshold, char op) {
  return {threshold, atom, "", op, has_variables(atom)};
}

TEST(GeneratedNames, ComparisonInstantiate) {
  struct Case {
    ComparisonRecord comparison;
    std::string atom;
    std::optional<std::string> name;  // nothing: no instance
  };
  // Predicates must be equal and constants match after trimming; argument counts must agree unless
  // one side has no arguments. A repeated X need not bind one value, "_y" is a constant, and a
  // ground pattern yields nothing.
  const Case cases[] = {
      {comparison("temp(X)", 20.5, '>'), "temp(room1)", "temp_room1_gt_20_5"},
      {comparison("temp(X)", 20.5, '>'), "temp(a, b)", std::nullopt},
      {comparison("dist(X, home)", 3.0, '<'), "dist(car, work)", std::nullopt},
      {comparison("dist(X, home)", 3.0, '<'), "dist(car,home)", "dist_car_home_lt_3"},
      {comparison("temp(X)", 20.5, '>'), "pressure(room1)", std::nullopt},
      {comparison("temp(room1)", 20.5, '>'), "temp(room1)", std::nullopt},  // no variables
      {comparison("Temp", 5.0, '>'), "Temp", "Temp_gt_5"},
      {comparison("Temp", 5.0, '>'), "Temp(a)", "Temp_a_gt_5"},
      {comparison("d(X, X)", 1.0, '<'), "d(a, b)", "d_a__b_lt_1"},
      {comparison("d(X, _y)", 1.0, '<'), "d(a, b)", std::nullopt},
      {comparison("d(X, _y)", 1.0, '<'), "d(a, _y)", "d_a___y_lt_1"},
      {comparison("temp(X)", 20.5, '>'), "temp", "temp_gt_20_5"},
  };
  for (const Case& c : cases) {
    auto instance = comparison_instantiate(c.comparison, c.atom);
    if (!c.name) {
      EXPECT_EQ(instance, std::nullopt) << c.comparison.comp_atom << " / " << c.atom;
      continue;
    }
    ASSERT_TRUE(instance.has_value()) << c.comparison.comp_atom << " / " << c.atom;
    // An instance keeps the threshold and operator, takes the atom and its comparison_atom_name,
    // and loses the variable flag.
    EXPECT_EQ(*instance, (ComparisonRecord{c.comparison.threshold, c.atom, *c.name,
                                           c.comparison.op, false}));
  }
}

TEST(GeneratedNames, PredicateSetAndUndeclaredAtoms) {
  // Each declared atom adds its predicate; earlier entries stay and duplicates collapse.
  TextSet predicates{"existing"};
  predicate_name_set({{"temp(X)", "/t", DataType::Number},
                      {"alarm", "/a", DataType::Boolean},
                      {"temp(room1)", "/r", DataType::Number}},
                     predicates);
  EXPECT_EQ(predicates, (TextSet{"existing", "temp", "alarm"}));
  struct Case {
    std::string literal;
    bool keep;
  };
  // A literal is dropped when, after stripping "not " prefixes, its predicate is declared or
  // starts with tavix_.
  const Case cases[] = {
      {"rain", true},
      {"not temp(a)", false},
      {"alarm", false},
      {"not not rain(X)", true},
      {"tavix_temp_gt_5(X)", false},
      {"not tavix_x", false},
      {"not  temp", true},  // two blanks: the predicate is " temp"
      {"temp_gt_5", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keep_undeclared_atom(predicates, c.literal), c.keep) << c.literal;
  }
}

TEST(UnicodeClasses, CharacterTests) {
  // Unicode White_Space: next line and narrow no-break space count, zero width space and the
  // Mongolian vowel separator do not.
  EXPECT_TRUE(is_white_space(U'\u0085'));
  EXPECT_TRUE(is_white_space(U'\u202F'));
  EXPECT_FALSE(is_white_space(U'\u200B'));
  EXPECT_FALSE(is_white_space(U'\u180E'));
  // The word class as the statement patterns use it.
  const Matcher word("^[" + std::string(kWordClass) + "]$");
  // The word class takes combining marks, U+203F and the zero width non-joiner, but not U+00B2,
  // which is_alphanumeric accepts.
  EXPECT_TRUE(word.search("\u0301").has_value());
  EXPECT_TRUE(word.search("\u203F").has_value());
  EXPECT_TRUE(word.search("\u200C").has_value());
  EXPECT_FALSE(word.search("\u00B2").has_value());
  EXPECT_TRUE(is_alphanumeric(U'\u00B2'));
  EXPECT_FALSE(is_alphanumeric(U'_'));
  // Trimming leaves undecodable or truncated byte sequences in place.
  EXPECT_EQ(trim_white_space("\u2028 a b\u3000\t"), "a b");
  EXPECT_EQ(trim_white_space("a\xff"), "a\xff");
  EXPECT_EQ(trim_white_space(" \xe3\x80"), "\xe3\x80");
}

}  // namespace
}  // namespace tavix
