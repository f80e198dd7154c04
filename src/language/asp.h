// The clingo driver: enumerates every stable model of an ASP program.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "language/dnf.h"

namespace tavix {

// Grounds and solves `program` (program part "base") with a fresh clingo
// control and returns every stable model as one clause, in the order clingo
// yields them. An unsatisfiable program gives an empty Dnf. With `verbose`
// set, each clause is written to standard output as a "Found stable model: "
// block before it is appended. Every clingo failure, and a program holding a
// NUL character, throws FatalError; the solver is released on every path.
Dnf solve_asp(std::string_view program, bool verbose);

// Tells whether a caller needs a literal. Asked once per distinct literal of
// a solve, with the literal's text.
using LiteralFilter = std::function<bool(std::string_view literal)>;

// solve_asp with the clauses numbered, each keeping only the literals `keep`
// accepts, in their order: the others are dropped while the model is read,
// before anything is stored. The same output and the same failures;
// `literals` still holds the text of every literal number met, and the
// verbose blocks show every literal of the model.
NumberedClauses solve_asp_clauses(std::string_view program, bool verbose,
                                  const LiteralFilter& keep);

// The multi-line list form of a clause that the verbose block shows: "[",
// one line per literal (four blanks, the literal quoted and escaped, a comma),
// "]"; an empty clause is "[]". No trailing line feed.
std::string clause_debug_text(const DnfClause& clause);

}  // namespace tavix
