// The sum-of-products record carried by every circuit node: a factor table
// (leaves and edges to children) and rows of factor indices. It holds indices
// only; values are resolved by the circuit. Every index that names no factor
// or row is a broken invariant and a fatal error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavix {

enum class FactorKind : uint8_t { L = 0, M = 1 };

struct Factor {
  FactorKind kind;
  uint32_t id;  // leaf index for L, edge index for M
  bool operator==(const Factor&) const = default;
};

struct AlgebraicCircuit {
  std::unordered_map<uint32_t, uint32_t> leaf_factors;  // leaf index -> factor index
  std::unordered_map<uint32_t, uint32_t> m_factors;     // edge index -> factor index
  uint32_t value_size = 0;
  std::vector<std::vector<uint32_t>> rows;  // each the product of its factors
  std::vector<Factor> factors;

  // No factors, no rows.
  static AlgebraicCircuit create(uint32_t value_size);
};

// The leaf's factor index, appending (L, leaf) on first use.
uint32_t algebraic_leaf_factor(AlgebraicCircuit& record, uint32_t leaf);

// The edge's factor index, appending (M, edge) on first use.
uint32_t algebraic_m_factor(AlgebraicCircuit& record, uint32_t edge);

// Sorts the row ascending, drops duplicates, appends it; returns its position.
uint32_t algebraic_add_row(AlgebraicCircuit& record, std::vector<uint32_t> row);

// Inserts the factor index at its sorted place in the row unless present.
void algebraic_row_insert(AlgebraicCircuit& record, uint32_t row, uint32_t factor);

// Ascending positions of the rows holding the factor index.
std::vector<uint32_t> algebraic_rows_with(const AlgebraicCircuit& record, uint32_t factor);

// Removes the factor from the table, the maps and every row, renumbering the
// later factors down by one. Rows left empty stay.
void algebraic_remove_factor(AlgebraicCircuit& record, uint32_t factor);

// The factor at that index becomes (M, new_edge); old_edge leaves m_factors.
void algebraic_rename_m_factor(AlgebraicCircuit& record, uint32_t factor, uint32_t old_edge,
                               uint32_t new_edge);

// A record holding only the given rows (row contents of this record) and the
// factors they use, renumbered in ascending order; absent for no rows.
std::optional<AlgebraicCircuit> algebraic_subset(const AlgebraicCircuit& record,
                                                 const std::vector<std::vector<uint32_t>>& rows);

// (in_scope, out_scope): the subsets of the rows that hold the leaf's factor
// and of the others; both absent when the leaf has no factor.
std::pair<std::optional<AlgebraicCircuit>, std::optional<AlgebraicCircuit>>
algebraic_split_by_leaf(const AlgebraicCircuit& record, uint32_t leaf);

// The record as a Graphviz record graph named AlgebraicCircuit.
std::string algebraic_to_dot(const AlgebraicCircuit& record);

}  // namespace tavix
