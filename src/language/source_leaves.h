// The leaves, channels and listener threads of a model's sources: a value
// and complement leaf per probability or boolean source and per distinct
// comparison of a number or density source, one leaf per category of a
// categorical source.
#pragma once

#include <cstddef>

#include "circuit/semiring.h"
#include "language/runtime.h"

namespace tavix {

// For each source of runtime.sources in program order: a Probability or
// Boolean source gets its value leaf (the atom, value_size entries of 0.0)
// and complement leaf ("-" + atom, entries of 1.0) and a pair listener on the
// channel named by its topic. A Number or Density source gets, for each
// distinct comparison that some rule makes on its atom (comparisons with
// variables grounded for it), a leaf pair named by the comparison's
// generated atom, a pair listener on the channel of that name, and an entry
// in comparison_channels, which it gets even without any comparison.
// Fatal on a source record carrying Categorical, a thread that cannot start,
// or a vector width that cannot be allocated.
void add_source_leaves(Semiring semiring, TavixRuntime& runtime);

// For each categorical source in program order: one leaf per category
// (value_size entries of 0.0), a channel registered under its topic and a
// categorical listener whose slice width is the circuit's value_size now.
void add_categorical_leaves(Semiring semiring, TavixRuntime& runtime);

}  // namespace tavix
