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

}  // namespace tavix
