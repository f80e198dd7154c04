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

Dnf dnf_texts(const IndexedDnf& dnf) {
  Dnf clauses;
  clauses.reserve(dnf.clause_count());
  for (std::size_t c = 0; c < dnf.clause_count(); ++c) {
    DnfClause& clause = clauses.emplace_back();
    clause.reserve(dnf.clause_ends[c] - dnf.clause_begin(c));
    for (std::size_t i = dnf.clause_begin(c); i < dnf.clause_ends[c]; ++i) {
      clause.push_back(dnf.literals[dnf.clause_literals[i]]);
    }
  }
  return clauses;
}

void dnf_remove_atom(IndexedDnf& dnf, std::string_view atom) {
  std::vector<bool> removed(dnf.literals.size());
  bool any = false;
  for (std::size_t id = 0; id < dnf.literals.size(); ++id) {
    removed[id] = dnf_literal_atom(dnf.literals[id]) == atom;
    any = any || removed[id];
  }
  if (!any) return;
  // Compacted in place: a clause's kept literals never move past its start.
  std::size_t kept = 0;
  std::size_t begin = 0;
  for (std::size_t& end : dnf.clause_ends) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t id = dnf.clause_literals[i];
      if (!removed[id]) dnf.clause_literals[kept++] = id;
    }
    begin = end;
    end = kept;
  }
  dnf.clause_literals.resize(kept);
}

}  // namespace tavix
