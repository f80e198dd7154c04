/*
 * Checks solve_asp_clauses, which solves a program text with Clingo and returns every stable model
 * as a clause of numbered literals. True atoms appear as plain texts, false ones with a leading
 * "-". Helpers turn clauses into texts and compare them as multisets of positive and negative
 * sets, so the solver's model and atom order drop out, and a check confirms that true literals
 * precede false ones. Other tests cover the literal filter, the verbose per-model printout, fatal
 * messages for add and ground failures, solves on concurrent threads, and clause_debug_text
 * escaping.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "capture_stdout.h"
#include "language/asp.h"
#include "language/dnf.h"
#include "language/tavix.h"
#include "language_clause_rows.h"
#include "support/fatal_error.h"

namespace tavix {
namespace {

using namespace std::string_literals;
using clause_rows::Rows;
using testing::capture_stdout;

// Accepts every literal, so each clause holds all literals of its model.
const LiteralFilter kKeepAll = [](std::string_view) { return true; };

// Every stable model of `program` with all its literals, as texts.
Rows solve_texts(std::string_view program, bool verbose) {
  // With verbose set, the solve also prints one block per model to stdout.
  return clause_rows::texts(solve_asp_clauses(program, verbose, kKeepAll));
}

// A clause compared without the solver's order: its positive literals and
// its negative literals as two sets, in that order.
struct ClauseSets {
  // Multisets, so a literal that appeared twice would still be counted twice.
  std::multiset<std::string> positive;
  std::multiset<std::string> negative;
  // The defaulted comparison orders positive sets first, then negative ones, which
  // std::multiset<ClauseSets> needs.
  auto operator<=>(const ClauseSets&) const = default;
};

std::multiset<ClauseSets> as_sets(const Rows& clauses) {
  std::multiset<ClauseSets> result;
  for (const auto& clause : clauses) {
    ClauseSets sets;
    for (const std::string& literal : clause) {
      (literal.starts_with("-") ? sets.negative : sets.positive).insert(literal);
    }
    result.insert(sets);
  }
  return result;
}

// Whether every literal without "-" comes before every literal with one.
bool positives_first(const std::vector<std::string>& clause) {
  bool seen_negative = false;
  for (const std::string& literal : clause) {
    const bool negative = literal.starts_with("-");
    // A positive literal after any negative one breaks the order.
    if (seen_negative && !negative) return false;
    seen_negative = seen_negative || negative;
  }
  return true;
}

TEST(SolveAsp, EnumeratesEveryStableModel) {
  struct Case {
    const char* name;
    std::string program;
    Rows expected;
  };
  // "two choices, one forced": the constraint needs t, which only a derives, so a is true in both
  // models while b is free. A program with no model gives no clauses, but the empty program gives
  // one empty clause, so {} and {{}} must stay apart. In "classical negation", the true atom -a is
  // reported as "-a" and its false case as "a".
  const Case cases[] = {
      {"two choices, one forced", "{a}. {b}. t :- a. :- not t.",
       {{"a", "t", "-b"}, {"a", "b", "t"}}},
      {"target no rule derives", "{a}.\n:- not t.\n", {}},
      {"contradiction", "a. :- a.", {}},
      {"empty program has one empty model", "", {{}}},
      {"fact only", "t.", {{"t"}}},
      {"exactly one category", "1 { low ; high } 1.", {{"low", "-high"}, {"high", "-low"}}},
      {"even loop", "a :- not b. b :- not a.", {{"a", "-b"}, {"b", "-a"}}},
      {"compound atoms in the solver's form", "p(a, b). {q(1, x)}.",
       {{"p(a,b)", "-q(1,x)"}, {"p(a,b)", "q(1,x)"}}},
      // A false atom written with "-" loses its sign instead of gaining one.
      {"classical negation", "{-a}.", {{"a"}, {"-a"}}},
  };
  // Only the sets are compared, so the solver may return models and literals in any order.
  for (const Case& c : cases) {
    EXPECT_EQ(as_sets(solve_texts(c.program, false)), as_sets(c.expected)) << c.name;
  }
}

TEST(SolveAsp, TrueAtomsComeBeforeFalseOnes) {
  // Three free choices give eight models, each deciding all four atoms a, b, c and d.
  const Rows clauses = solve_texts("{a}. {b}. {c}. d :- a, b.", false);
  ASSERT_EQ(clauses.size(), 8u);
  for (const std::vector<std::string>& clause : clauses) {
    EXPECT_EQ(clause.size(), 4u);
    EXPECT_TRUE(positives_first(clause));
  }
}

TEST(SolveAsp, NumberedClausesHoldEachLiteralTextOnce) {
  // Four atoms, each true or false somewhere, give eight literal texts; the clauses refer to them
  // by index.
  const NumberedClauses numbered = solve_asp_clauses("{a}. {b}. {c}. d :- a, b.", false, kKeepAll);
  // Four atoms in two polarities; eight models of four literals.
  ASSERT_EQ(numbered.clauses.size(), 8u);
  for (const std::vector<uint32_t>& clause : numbered.clauses) EXPECT_EQ(clause.size(), 4u);
  std::set<std::string> texts(numbered.literals.begin(), numbered.literals.end());
  EXPECT_EQ(texts, (std::set<std::string>{"a", "b", "c", "d", "-a", "-b", "-c", "-d"}));
  // Size eight, equal to the distinct count, so no text is stored twice.
  EXPECT_EQ(numbered.literals.size(), 8u);
  // a, b and c are free; d holds exactly when a and b do.
  Rows expected;
  for (const char* a : {"a", "-a"}) {
    for (const char* b : {"b", "-b"}) {
      for (const char* c : {"c", "-c"}) {
        // d is derived exactly when a and b are both true.
        const bool d = a[0] != '-' && b[0] != '-';
        expected.push_back({a, b, c, d ? "d" : "-d"});
      }
    }
  }
  const Rows clauses = clause_rows::texts(numbered);
  EXPECT_EQ(as_sets(clauses), as_sets(expected));
  for (const std::vector<std::string>& clause : clauses) EXPECT_TRUE(positives_first(clause));
}

TEST(SolveAsp, FilteredClausesKeepTheAcceptedLiteralsInModelOrder) {
  const char* program = "{a}. {b}. {c}. d :- a, b.";
  std::multiset<std::string> asked;
  // Records every text it is asked about and rejects "c" and "-d".
  const LiteralFilter keep = [&asked](std::string_view literal) {
    asked.emplace(literal);
    return literal != "c" && literal != "-d";
  };
  const NumberedClauses kept = solve_asp_clauses(program, false, keep);
  // Each of the eight texts is asked about once, and every text is held.
  EXPECT_EQ(asked, (std::multiset<std::string>{"a", "b", "c", "d", "-a", "-b", "-c", "-d"}));
  // Rejected texts stay in literals; only the clauses leave them out.
  EXPECT_EQ(std::set<std::string>(kept.literals.begin(), kept.literals.end()),
            (std::set<std::string>{"a", "b", "c", "d", "-a", "-b", "-c", "-d"}));
  // The unfiltered clauses less "c" and "-d": a and b decide d, c is free.
  Rows expected;
  for (const char* a : {"a", "-a"}) {
    for (const char* b : {"b", "-b"}) {
      for (int c = 0; c < 2; ++c) {
        std::vector<std::string> clause = {a, b};
        // "-c" survives when c is false, while "c" is filtered; d is added only when true, since
        // "-d" is filtered.
        if (c == 1) clause.push_back("-c");
        if (a[0] != '-' && b[0] != '-') clause.push_back("d");
        expected.push_back(clause);
      }
    }
  }
  ASSERT_EQ(kept.clauses.size(), 8u);
  const Rows texts = clause_rows::texts(kept);
  for (const std::vector<std::string>& clause : texts) EXPECT_TRUE(positives_first(clause));
  EXPECT_EQ(as_sets(texts), as_sets(expected));
}

TEST(SolveAsp, FilteredVerboseBlockShowsEveryLiteral) {
  // The printout shows "a" though the filter drops it, so each block is written before filtering.
  const LiteralFilter keep = [](std::string_view literal) { return literal != "a"; };
  NumberedClauses kept;
  const std::string out =
      capture_stdout([&] { kept = solve_asp_clauses("a. {b} :- a. :- b.", true, keep); });
  EXPECT_EQ(out, "Found stable model: [\n    \"a\",\n    \"-b\",\n]\n");
  ASSERT_EQ(kept.clauses.size(), 1u);
  ASSERT_EQ(kept.clauses[0].size(), 1u);
  // Of the model's literals, only "-b" passes the filter.
  EXPECT_EQ(kept.literals.at(kept.clauses[0][0]), "-b");
}

TEST(SolveAsp, SolverExampleAfterTargetRemoval) {
  // As a compile reads the models of target t with leaf pairs for a and b.
  const LiteralFilter keep = clause_literal_filter("t", {"a", "-a", "b", "-b"}, {});
  const NumberedClauses clauses =
      solve_asp_clauses("{a}.\n{b}.\nt :- a.\n:- not t.\n", false, keep);
  // Both models keep a and differ only in b.
  EXPECT_EQ(as_sets(clause_rows::texts(clauses)), as_sets({{"a", "-b"}, {"a", "b"}}));
}

TEST(SolveAsp, FailuresAreFatalWithTheStepsMessage) {
  struct Case {
    const char* name;
    std::string program;
    std::string message_prefix;
  };
  // After this prefix comes the solver's own message, which is not fixed, so only the prefix is
  // compared.
  const std::string add_failed =
      "Failed to add ASP to Clingo.: Call to clingo_control_add() failed, error code Runtime: ";
  const Case cases[] = {
      // Cut at the NUL the text would be the satisfiable "a.", so a silent
      // truncation would show up as a model.
      {"NUL inside the text", "a.\0:- a."s,
       "Failed to add ASP to Clingo.: the program text holds a NUL character at byte 2"},
      {"NUL at the end", "a.\0"s,
       "Failed to add ASP to Clingo.: the program text holds a NUL character at byte 2"},
      {"missing full stop", "a :- b", add_failed},
      {"unexpected token", "a b.", add_failed},
      {"file that cannot be included", "#include \"no_such_file_here.lp\".", add_failed},
      {"unsafe variable", "p(X).",
       "Failed to ground the ASP with Clingo.: Call to clingo_control_ground() failed, "
       "error code Runtime: "},
  };
  // Each case must throw; ADD_FAILURE records the miss and lets the loop go on to the rest.
  for (const Case& c : cases) {
    try {
      solve_asp_clauses(c.program, false, kKeepAll);
      ADD_FAILURE() << c.name << ": no fatal error";
    } catch (const FatalError& error) {
      EXPECT_TRUE(error.message().starts_with(c.message_prefix))
          << c.name << ": " << error.message();
    }
  }
  // Every failure above released its solver: solving still works.
  EXPECT_EQ(solve_texts("t.", false), (Rows{{"t"}}));
}

TEST(SolveAsp, ConcurrentSolvesStayApart) {
  // Each solve has its own control and reads its own thread's solver error.
  struct Shared {
    std::atomic<int> finished{0};
    std::atomic<int> wrong{0};
  };
  // Counters live behind a shared_ptr, copied into each thread, so threads detached at the
  // deadline still write to live memory.
  auto shared = std::make_shared<Shared>();
  const std::multiset<ClauseSets> expected = as_sets({{"a", "t", "-b"}, {"a", "b", "t"}});
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Odd-numbered threads solve a text that fails to parse while even ones solve a satisfiable
    // text. Interleaved, they would show an error or a result crossing between threads.
    threads.emplace_back([shared, expected, failing = i % 2 == 1] {
      for (int round = 0; round < 20; ++round) {
        try {
          if (failing) {
            solve_asp_clauses("a b.", false, kKeepAll);
            shared->wrong++;
          } else if (as_sets(solve_texts("{a}. {b}. t :- a. :- not t.", false)) != expected) {
            shared->wrong++;
          }
        } catch (const FatalError& error) {
          if (!failing || !error.message().starts_with("Failed to add ASP to Clingo.: ")) {
            shared->wrong++;
          }
        }
      }
      shared->finished++;
    });
  }
  // Polling against a deadline instead of joining at once lets a hung solve fail the test rather
  // than block it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (shared->finished < kThreads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (shared->finished < kThreads) {
    // Detaching first is needed because destroying a joinable std::thread calls std::terminate.
    for (std::thread& thread : threads) thread.detach();
    FAIL() << "solves did not finish";
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(shared->wrong, 0);
}

TEST(SolveAsp, VerbosePrintsOneBlockPerModel) {
  struct Case {
    const char* name;
    const char* program;
    std::string expected;
  };
  // No model prints nothing at all, while an empty model prints "[]"; quotes inside an atom are
  // escaped with a backslash.
  const Case cases[] = {
      {"one model", "a. b :- a.",
       "Found stable model: [\n    \"a\",\n    \"b\",\n]\n"},
      {"empty model", "", "Found stable model: []\n"},
      {"no model prints nothing", "{a}. :- not t.", ""},
      {"one true, one false", "a. {b} :- a. :- b.",
       "Found stable model: [\n    \"a\",\n    \"-b\",\n]\n"},
      {"quotes in a string term", "p(\"x\").",
       "Found stable model: [\n    \"p(\\\"x\\\")\",\n]\n"},
  };
  for (const Case& c : cases) {
    // capture_stdout returns what the call printed while it ran.
    const std::string out = capture_stdout([&] { solve_texts(c.program, true); });
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(SolveAsp, VerboseBlocksFollowTheDnfOrder) {
  Rows clauses;
  const std::string out =
      capture_stdout([&] { clauses = solve_texts("{a}. {b}. t :- a. :- not t.", true); });
  // The expected text is built from the returned clauses, so the printed blocks must come in the
  // same model and literal order.
  std::string expected;
  for (const std::vector<std::string>& clause : clauses) {
    expected += "Found stable model: [\n";
    for (const std::string& literal : clause) expected += "    \"" + literal + "\",\n";
    expected += "]\n";
  }
  ASSERT_EQ(clauses.size(), 2u);
  EXPECT_EQ(out, expected);
}

TEST(ClauseDebugText, QuotesAndEscapesEachLiteral) {
  struct Case {
    const char* name;
    DnfClause clause;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", {}, "[]"},
      {"plain", {"a", "-b"}, "[\n    \"a\",\n    \"-b\",\n]"},
      {"empty literal", {""}, "[\n    \"\",\n]"},
      {"quote and backslash", {"p(\"a\\b\")"}, "[\n    \"p(\\\"a\\\\b\\\")\",\n]"},
      {"named controls", {"a\nb\rc\td"s + '\0'}, "[\n    \"a\\nb\\rc\\td\\0\",\n]"},
      {"other controls", {"\x01\x1f\x7f"}, "[\n    \"\\u{1}\\u{1f}\\u{7f}\",\n]"},
      {"C1 control", {"x\xc2\x85y"}, "[\n    \"x\\u{85}y\",\n]"},
      {"non-ASCII text unchanged", {"caf\xc3\xa9_\xe2\x82\xac"}, "[\n    \"caf\xc3\xa9_\xe2\x82\xac\",\n]"},
      {"byte that is no UTF-8", {"a\xff" "b\xc3"}, "[\n    \"a\\x{ff}b\\x{c3}\",\n]"},
      {"single quote unescaped", {"it's"}, "[\n    \"it's\",\n]"},
  };
  // Each literal sits on its own indented line with a trailing comma, while an empty clause is
  // just "[]".
  for (const Case& c : cases) {
    EXPECT_EQ(clause_debug_text(c.clause), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tavix
