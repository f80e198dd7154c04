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

// Numbers each clause literal: `ids[c][i]` is the number of clause c's
// literal i, into `texts`.
IndexedDnf numbered(std::vector<std::string> texts, std::vector<std::vector<uint32_t>> ids) {
  IndexedDnf dnf;
  dnf.literals = std::move(texts);
  for (const std::vector<uint32_t>& clause : ids) {
    dnf.clause_literals.insert(dnf.clause_literals.end(), clause.begin(), clause.end());
    dnf.clause_ends.push_back(dnf.clause_literals.size());
  }
  return dnf;
}

TEST(IndexedDnf, ReadsBackAsTexts) {
  // Literal 3 is unused; 0 repeats; 1 and 4 share a text.
  const IndexedDnf dnf = numbered({"a", "-b", "t", "x", "-b"}, {{0, 1}, {}, {4, 0, 2}, {0}});
  EXPECT_EQ(dnf.clause_count(), 4u);
  EXPECT_EQ(dnf_texts(dnf), (Dnf{{"a", "-b"}, {}, {"-b", "a", "t"}, {"a"}}));
  EXPECT_EQ(dnf_texts(IndexedDnf()), Dnf{});
}

TEST(IndexedDnf, RemoveAtomDropsEveryNumberOfItsTexts) {
  struct Case {
    const char* name;
    IndexedDnf dnf;
    const char* atom;
    Dnf expected;
  };
  const Case cases[] = {
      {"both polarities, shared numbers",
       numbered({"a", "t", "-b", "b", "-t"}, {{0, 1, 2}, {0, 3, 1}, {4, 0}}),
       "t",
       {{"a", "-b"}, {"a", "b"}, {"a"}}},
      {"clauses emptied in the middle and at the end",
       numbered({"t", "a", "-t"}, {{1}, {0, 2}, {1, 0}, {2}}),
       "t",
       {{"a"}, {}, {"a"}, {}}},
      {"two numbers of one text", numbered({"-t", "x", "-t"}, {{0, 1, 2}, {2}}), "t", {{"x"}, {}}},
      {"atom absent leaves all", numbered({"a", "-b"}, {{0, 1}, {1}}), "t", {{"a", "-b"}, {"-b"}}},
      {"exact text only", numbered({"t(1)", "tt", "-t2", "t"}, {{0, 1, 2, 3}}), "t",
       {{"t(1)", "tt", "-t2"}}},
      {"double minus names the atom -t", numbered({"--t", "-t", "t"}, {{0, 1, 2}}), "-t",
       {{"-t", "t"}}},
      {"no clauses", numbered({"t"}, {}), "t", {}},
  };
  for (const Case& c : cases) {
    IndexedDnf dnf = c.dnf;
    dnf_remove_atom(dnf, c.atom);
    EXPECT_EQ(dnf_texts(dnf), c.expected) << c.name;
    // The same clause as the text form, end for end.
    ASSERT_EQ(dnf.clause_count(), c.expected.size()) << c.name;
    size_t end = 0;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      end += c.expected[i].size();
      EXPECT_EQ(dnf.clause_ends[i], end) << c.name << " clause " << i;
    }
    EXPECT_EQ(dnf.clause_literals.size(), end) << c.name;
  }
}

}  // namespace
}  // namespace tavix
