#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "language/dnf.h"

namespace tavix {
namespace {

TEST(DnfLiteralAtom, DropsOneLeadingMinus) {
  struct Case {
    const char* literal;
    const char* atom;
  };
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

TEST(DnfRemoveAtom, RemovesBothPolaritiesOnly) {
  struct Case {
    const char* name;
    Dnf clauses;
    const char* atom;
    Dnf expected;
  };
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
    Dnf clauses = c.clauses;
    dnf_remove_atom(clauses, c.atom);
    EXPECT_EQ(clauses, c.expected) << c.name;
  }
}

TEST(DnfTexts, ReadsNumberedClausesBackInOrder) {
  NumberedClauses clauses;
  // Literal 3 is unused; 0 repeats; 1 and 4 share a text.
  clauses.literals = {"a", "-b", "t", "x", "-b"};
  clauses.clauses = {{0, 1}, {}, {4, 0, 2}, {0}};
  EXPECT_EQ(dnf_texts(clauses), (Dnf{{"a", "-b"}, {}, {"-b", "a", "t"}, {"a"}}));
  EXPECT_EQ(dnf_texts(NumberedClauses()), Dnf{});
}

}  // namespace
}  // namespace tavix
