// Registering the leaves a compile creates: start vectors of a checked width
// and leaf registration whose refusals are broken invariants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "circuit/reactive.h"
#include "circuit/semiring.h"
#include "support/vector.h"

namespace tavix {

// The most entries a leaf vector may have: its bytes, header included, must
// fit the address space's signed size.
size_t max_leaf_vector_entries();

// A vector of `entries` copies of `fill`. A width beyond
// max_leaf_vector_entries, or one the allocator cannot serve, is the fatal
// error "value_size {} is too large for a vector of that many doubles"; the
// width is checked before anything is allocated.
Vector leaf_start_vector(size_t entries, double fill);

// Registers a leaf named `name` from probabilities `probabilities` in the
// shared circuit (stored in the semiring's form) and returns its index. The
// compile only passes vectors the semiring accepts, so a refusal is a fatal
// error; so is a poisoned circuit lock.
uint32_t register_leaf(const SharedCircuit& circuit, Semiring semiring, std::string_view name,
                       const Vector& probabilities);

}  // namespace tavix
