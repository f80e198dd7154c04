// The disjunctive normal form read back from the solver: one clause per
// stable model, each clause a list of literals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavix {

// The literals of one stable model as texts: first the atoms true in it, in
// the solver's order, then "-" and the atom for every atom false in it.
using DnfClause = std::vector<std::string>;

// The atom a literal speaks of: the literal without one leading "-", or the
// literal itself. A literal that is empty or a lone "-" speaks of "".
// The result views `literal`'s characters.
std::string_view dnf_literal_atom(std::string_view literal);

// The clauses of a solve with every distinct literal text held once, each
// clause a vector of numbers into `literals` allocated at its exact size: a
// model names the same atoms again and again, so this keeps a large solve to
// a few bytes per literal. It is the form a compile turns into circuit rows
// in place, so that a clause's memory becomes its row's and no second copy of
// the clauses is ever built.
struct NumberedClauses {
  // The text of each literal number, in order of first appearance.
  std::vector<std::string> literals;
  // The literal numbers of each clause, in clause order.
  std::vector<std::vector<std::uint32_t>> clauses;
};

}  // namespace tavix
