// Clauses written as rows of literal texts, for the tests of the steps that
// read a solve's clauses: a table states its clauses as texts, and these
// helpers turn them into the numbered form the compile passes on, and back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "language/dnf.h"
#include "support/text_map.h"

namespace tavix::clause_rows {

// Clauses as literal texts, clause by clause.
using Rows = std::vector<std::vector<std::string>>;

// The rows as numbered clauses: each distinct text gets one number, in order
// of first appearance, clause by clause and literal by literal, as a solve
// numbers the literals it meets.
inline NumberedClauses numbered(const Rows& rows) {
  NumberedClauses clauses;
  TextMap<std::uint32_t> numbers;
  for (const std::vector<std::string>& row : rows) {
    std::vector<std::uint32_t>& clause = clauses.clauses.emplace_back();
    for (const std::string& text : row) {
      const auto [entry, added] =
          numbers.emplace(text, static_cast<std::uint32_t>(clauses.literals.size()));
      if (added) clauses.literals.push_back(text);
      clause.push_back(entry->second);
    }
  }
  return clauses;
}

// The clauses as literal texts.
inline Rows texts(const NumberedClauses& clauses) {
  Rows rows;
  for (const std::vector<std::uint32_t>& clause : clauses.clauses) {
    std::vector<std::string>& row = rows.emplace_back();
    for (const std::uint32_t id : clause) row.push_back(clauses.literals.at(id));
  }
  return rows;
}

}  // namespace tavix::clause_rows
