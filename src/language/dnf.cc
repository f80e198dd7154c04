#include "language/dnf.h"

#include <algorithm>

namespace tavix {

std::string_view dnf_literal_atom(std::string_view literal) {
  if (!literal.empty() && literal.front() == '-') literal.remove_prefix(1);
  return literal;
}

void dnf_remove_atom(Dnf& clauses, std::string_view atom) {
  for (DnfClause& clause : clauses) {
    std::erase_if(clause, [atom](const std::string& literal) {
      return dnf_literal_atom(literal) == atom;
    });
  }
}

Dnf dnf_texts(const NumberedClauses& clauses) {
  Dnf texts;
  texts.reserve(clauses.clauses.size());
  for (const std::vector<std::uint32_t>& clause : clauses.clauses) {
    DnfClause& text = texts.emplace_back();
    text.reserve(clause.size());
    for (const std::uint32_t id : clause) text.push_back(clauses.literals[id]);
  }
  return texts;
}

}  // namespace tavix
