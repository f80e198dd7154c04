// The clingo driver: enumerates every stable model of an ASP program.
#pragma once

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

// solve_asp with the clauses in numbered form: the same clauses, the same
// output and the same failures.
IndexedDnf solve_asp_indexed(std::string_view program, bool verbose);

// The multi-line list form of a clause that the verbose block shows: "[",
// one line per literal (four blanks, the literal quoted and escaped, a comma),
// "]"; an empty clause is "[]". No trailing line feed.
std::string clause_debug_text(const DnfClause& clause);

}  // namespace tavix
