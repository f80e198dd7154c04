/*
 * Tests that dnf_literal_atom removes at most one leading minus from a literal. It also tests that
 * the clause_rows helpers turn text rows into NumberedClauses and back. Literal texts are numbered
 * in order of first appearance, and each row becomes a list of indices into that list.
 */
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "language/dnf.h"
#include "language_clause_rows.h"

namespace tavix {
namespace {

TEST(DnfLiteralAtom, DropsOneLeadingMinus) {
  struct Case {
    const char* literal;
    const char* atom;
  };
  // Only the first character counts. "--x" keeps one minus, "-" leaves the empty atom, and a minus
  // inside the arguments of "p(a,-1)" is untouched.
  const Case cases[] = {
      {"x", "x"},
      {"-x", "x"},
      {"--x", "-x"},
      {"-", ""},
      {"", ""},
      {"p(a,-1)", "p(a,-1)"},
      {"-p(a,b)", "p(a,b)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dnf_literal_atom(c.literal), c.atom) << "literal '" << c.literal << "'";
  }
}

// The helpers that the tables of the other clause tests are written with.
TEST(ClauseRows, NumberTextsInOrderOfFirstAppearanceAndReadThemBack) {
  const clause_rows::Rows rows = {{"a", "-b"}, {}, {"-b", "a", "t"}, {"a"}};
  const NumberedClauses clauses = clause_rows::numbered(rows);
  EXPECT_EQ(clauses.literals, (std::vector<std::string>{"a", "-b", "t"}));
  // Traced: "a" gets 0 and "-b" gets 1. The empty row adds nothing, and "t" gets 2 in the third
  // row. Later repeats reuse their first number.
  EXPECT_EQ(clauses.clauses, (std::vector<std::vector<uint32_t>>{{0, 1}, {}, {1, 0, 2}, {0}}));
  EXPECT_EQ(clause_rows::texts(clauses), rows);
  EXPECT_TRUE(clause_rows::numbered({}).clauses.empty());
}

TEST(ClauseRows, ReadNumberedClausesBackInOrder) {
  NumberedClauses clauses;
  // Literal 3 is unused; 0 repeats; 1 and 4 share a text.
  clauses.literals = {"a", "-b", "t", "x", "-b"};
  // texts looks each index up in literals. Index 4 therefore reads as "-b" just like index 1, and
  // the unused literal 3 never shows in the rows.
  clauses.clauses = {{0, 1}, {}, {4, 0, 2}, {0}};
  EXPECT_EQ(clause_rows::texts(clauses),
            (clause_rows::Rows{{"a", "-b"}, {}, {"-b", "a", "t"}, {"a"}}));
  EXPECT_EQ(clause_rows::texts(NumberedClauses()), clause_rows::Rows{});
}

}  // namespace
}  // namespace tavix
