// The clingo driver: enumerates every stable model of an ASP program.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "language/dnf.h"

namespace tavix {

// Tells whether a caller needs a literal. Asked once per distinct literal of
// a solve, with the literal's text.
using LiteralFilter = std::function<bool(std::string_view literal)>;

// Grounds and solves `program` (program part "base") with a fresh clingo
// control and returns every stable model as one numbered clause, in the order
// clingo yields them: the atoms true in the model, in the solver's order,
// then the negations of the false ones (DnfClause), each clause keeping only
// the literals `keep` accepts, in their order. The others are dropped while
// the model is read, before anything is stored; `literals` still holds the
// text of every literal number met. An unsatisfiable program gives no clause.
// With `verbose` set, each model is written to standard output, with every
// literal, as a "Found stable model: " block before its clause is appended.
// Every clingo failure, and a program holding a NUL character, throws
// FatalError; the solver is released on every path.
NumberedClauses solve_asp_clauses(std::string_view program, bool verbose,
                                  const LiteralFilter& keep);

// The multi-line list form of a clause that the verbose block shows: "[",
// one line per literal (four blanks, the literal quoted and escaped, a comma),
// "]"; an empty clause is "[]". No trailing line feed.
std::string clause_debug_text(const DnfClause& clause);

}  // namespace tavix
