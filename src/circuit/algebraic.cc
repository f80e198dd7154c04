/*
 * Maintains a node's sum-of-products record. Factors are interned in a table, with maps from leaf
 * or edge id back to their index. Rows are lists of factor indices that add_row and row_insert
 * keep ascending and free of duplicates. Removing a factor shifts every later index down in the
 * table, the rows and both maps at once, so these stay in step. subset and split_by_leaf build new
 * records from chosen rows with compact, renumbered factors.
 */
#include "circuit/algebraic.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/fatal_error.h"

namespace tavix {
namespace {

// Every read of factors[index] below passes through this check against the table size.
void check_factor(const AlgebraicCircuit& record, uint32_t factor) {
  if (factor >= record.factors.size()) {
    fatal(fmt::format("factor index {} is out of range for {} factors", factor,
                      record.factors.size()));
  }
}

// Insertion sort suits the short rows of a compiled DNF; longer rows use the
// general sort.
void sort_row(std::vector<uint32_t>& row) {
  // Rows of up to 20 entries are sorted by insertion and longer ones by std::sort; both give the
  // same ascending order.
  if (row.size() <= 20) {
    for (size_t i = 1; i < row.size(); ++i) {
      uint32_t v = row[i];
      size_t j = i;
      // The strict comparison stops at an equal entry, e.g. [3, 1, 3] becomes [1, 3, 3].
      while (j > 0 && row[j - 1] > v) {
        row[j] = row[j - 1];
        --j;
      }
      row[j] = v;
    }
  } else {
    std::sort(row.begin(), row.end());
  }
}

}  // namespace

AlgebraicCircuit AlgebraicCircuit::create(uint32_t value_size) {
  AlgebraicCircuit record;
  record.value_size = value_size;
  return record;
}

uint32_t algebraic_leaf_factor(AlgebraicCircuit& record, uint32_t leaf) {
  // try_emplace offers the next table slot as the index. For a leaf already present the map keeps
  // its old entry and nothing is appended, so repeated calls return the same index.
  auto [it, added] =
      record.leaf_factors.try_emplace(leaf, static_cast<uint32_t>(record.factors.size()));
  if (added) record.factors.push_back({FactorKind::L, leaf});
  return it->second;
}

uint32_t algebraic_m_factor(AlgebraicCircuit& record, uint32_t edge) {
  auto [it, added] =
      record.m_factors.try_emplace(edge, static_cast<uint32_t>(record.factors.size()));
  if (added) record.factors.push_back({FactorKind::M, edge});
  return it->second;
}

uint32_t algebraic_add_row(AlgebraicCircuit& record, std::vector<uint32_t> row) {
  sort_row(row);
  // unique after the sort drops every duplicate, e.g. {4, 2, 4} becomes {2, 4}.
  row.erase(std::unique(row.begin(), row.end()), row.end());
  record.rows.push_back(std::move(row));
  return static_cast<uint32_t>(record.rows.size() - 1);
}

void algebraic_row_insert(AlgebraicCircuit& record, uint32_t row, uint32_t factor) {
  if (row >= record.rows.size()) {
    fatal(fmt::format("row index {} is out of range for {} rows", row, record.rows.size()));
  }
  std::vector<uint32_t>& r = record.rows[row];
  // lower_bound relies on the row being ascending, which add_row and this insert keep.
  auto at = std::lower_bound(r.begin(), r.end(), factor);
  if (at == r.end() || *at != factor) r.insert(at, factor);
}

std::vector<uint32_t> algebraic_rows_with(const AlgebraicCircuit& record, uint32_t factor) {
  std::vector<uint32_t> out;
  // The scan goes over the rows in order, so the positions come out ascending.
  for (uint32_t i = 0; i < record.rows.size(); ++i) {
    const auto& r = record.rows[i];
    if (std::find(r.begin(), r.end(), factor) != r.end()) out.push_back(i);
  }
  return out;
}

void algebraic_remove_factor(AlgebraicCircuit& record, uint32_t factor) {
  check_factor(record, factor);
  // The factor is copied before the erase below shifts the table.
  const Factor removed = record.factors[factor];
  if (removed.kind == FactorKind::L) {
    record.leaf_factors.erase(removed.id);
  } else {
    record.m_factors.erase(removed.id);
  }
  record.factors.erase(record.factors.begin() + factor);
  for (auto& row : record.rows) {
    row.erase(std::remove(row.begin(), row.end(), factor), row.end());
    // Example: removing factor 1 from the row [0, 1, 3] gives [0, 2], still ascending.
    for (uint32_t& f : row) {
      if (f > factor) --f;
    }
  }
  // Both maps get the same shift, so each id still names its own factor.
  for (auto* map : {&record.leaf_factors, &record.m_factors}) {
    for (auto& [id, f] : *map) {
      if (f > factor) --f;
    }
  }
}

void algebraic_rename_m_factor(AlgebraicCircuit& record, uint32_t factor, uint32_t old_edge,
                               uint32_t new_edge) {
  check_factor(record, factor);
  record.factors[factor] = {FactorKind::M, new_edge};
  // The erase comes first: when old_edge equals new_edge, the entry is removed and then set again.
  record.m_factors.erase(old_edge);
  record.m_factors[new_edge] = factor;
}

std::optional<AlgebraicCircuit> algebraic_subset(const AlgebraicCircuit& record,
                                                 const std::vector<std::vector<uint32_t>>& rows) {
  // No rows give no record at all, not an empty one.
  if (rows.empty()) return std::nullopt;
  std::vector<uint32_t> used;
  for (const auto& row : rows) used.insert(used.end(), row.begin(), row.end());
  std::sort(used.begin(), used.end());
  // used holds the old factor indices, sorted and without duplicates; a factor's new index is its
  // position in used.
  used.erase(std::unique(used.begin(), used.end()), used.end());
  AlgebraicCircuit out = AlgebraicCircuit::create(record.value_size);
  for (uint32_t old_index : used) {
    check_factor(record, old_index);
    const Factor f = record.factors[old_index];
    const auto new_index = static_cast<uint32_t>(out.factors.size());
    out.factors.push_back(f);
    (f.kind == FactorKind::L ? out.leaf_factors : out.m_factors)[f.id] = new_index;
  }
  for (const auto& row : rows) {
    std::vector<uint32_t> copy;
    copy.reserve(row.size());
    for (uint32_t old_index : row) {
      // Example: with used {2, 5, 9}, old index 5 becomes 1.
      copy.push_back(static_cast<uint32_t>(
          std::lower_bound(used.begin(), used.end(), old_index) - used.begin()));
    }
    out.rows.push_back(std::move(copy));
  }
  return out;
}

std::pair<std::optional<AlgebraicCircuit>, std::optional<AlgebraicCircuit>>
algebraic_split_by_leaf(const AlgebraicCircuit& record, uint32_t leaf) {
  auto found = record.leaf_factors.find(leaf);
  // A leaf without a factor gives two absent records. A leaf found in every row gives an absent
  // out_scope, because algebraic_subset returns none for no rows.
  if (found == record.leaf_factors.end()) return {std::nullopt, std::nullopt};
  const uint32_t f = found->second;
  std::vector<std::vector<uint32_t>> with, without;
  for (const auto& row : record.rows) {
    (std::find(row.begin(), row.end(), f) != row.end() ? with : without).push_back(row);
  }
  return {algebraic_subset(record, with), algebraic_subset(record, without)};
}

std::string algebraic_to_dot(const AlgebraicCircuit& record) {
  std::string out = "digraph AlgebraicCircuit {\n  node [shape=record];\n  matrix [label=\"{";
  for (size_t r = 0; r < record.rows.size(); ++r) {
    if (r > 0) out += " | ";
    const auto& row = record.rows[r];
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += "\xc2\xb7";  // middle dot, U+00B7
      // Factors are written as L or M plus the id, joined by middle dots. The " | " between rows
      // makes each row its own field of the record label.
      check_factor(record, row[i]);
      const Factor f = record.factors[row[i]];
      out += fmt::format("{}{}", f.kind == FactorKind::L ? 'L' : 'M', f.id);
    }
  }
  out += "}\" shape=record];\n}\n";
  return out;
}

}  // namespace tavix
