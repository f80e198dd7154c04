// Products of leaves put into a hand-built node record the way
// ReactiveCircuit::add_sum_product puts them into a circuit's node.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "circuit/algebraic.h"

namespace tavix::testing {

// Appends the product of `leaves` as a row: each leaf's factor, added on
// first use, in product order. Returns the row's index.
inline uint32_t add_leaf_row(AlgebraicCircuit& record, std::vector<uint32_t> leaves) {
  for (uint32_t& leaf : leaves) leaf = algebraic_leaf_factor(record, leaf);
  return algebraic_add_row(record, std::move(leaves));
}

}  // namespace tavix::testing
