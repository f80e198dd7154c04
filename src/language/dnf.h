// The disjunctive normal form read back from the solver: one clause per
// stable model, each clause a list of literal texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavix {

// The literals of one stable model: first the atoms true in it, in the
// solver's order, then "-" and the atom for every atom false in it.
using DnfClause = std::vector<std::string>;

// One clause per stable model, in the order the solver yielded them.
using Dnf = std::vector<DnfClause>;

// The atom a literal speaks of: the literal without one leading "-", or the
// literal itself. A literal that is empty or a lone "-" speaks of "".
// The result views `literal`'s characters.
std::string_view dnf_literal_atom(std::string_view literal);

// Removes, from every clause, each literal whose atom is exactly `atom`, in
// either polarity. The other literals keep their order; no clause is removed,
// so a clause may become empty.
void dnf_remove_atom(Dnf& clauses, std::string_view atom);

// The same clauses with every distinct literal text held once, each clause a
// vector of numbers into `literals` allocated at its exact size: a model names
// the same atoms again and again, so this keeps a large solve to a few bytes
// per literal. It is the form a compile turns into circuit rows in place, so
// that a clause's memory becomes its row's and no second copy of the clauses
// is ever built.
struct NumberedClauses {
  // The text of each literal number, in order of first appearance.
  std::vector<std::string> literals;
  // The literal numbers of each clause, in clause order.
  std::vector<std::vector<std::uint32_t>> clauses;
};

// The clauses as literal texts.
Dnf dnf_texts(const NumberedClauses& clauses);

}  // namespace tavix
