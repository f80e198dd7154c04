// The gradient operations of a compiled model: picking one source's entries
// out of a gradient map, and gradient steps on the rule parameters, group by
// group. Both serve ProbGradient runtimes only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "circuit/fit.h"
#include "circuit/semiring.h"
#include "circuit/target_gradients.h"
#include "language/runtime.h"
#include "support/result.h"

namespace tavix {

// The entries of `gradients` under the leaf names of one source, found by
// `name`: the first source, in program order, whose atom or topic equals it
// (a Probability or Boolean source's leaf is its atom; a Number or Density
// source's leaves are its comparisons, in comparison_channels order), else
// the first categorical source whose topic equals it (its categories, in
// order). Complement leaves are not included; names without an entry are
// left out; a name that matches no source gives no entries. Refused
// (Runtime) "source_gradients requires the ProbGradient semiring" under any
// other semiring. Takes no lock: the caller holds the state lock.
Result<NamedValues> gradients_for_source(Semiring semiring, const TavixRuntime& runtime,
                                         const LeafGradients& gradients, std::string_view name);

// One gradient-descent step per parameter group, under one hold of the
// circuit lock. For each group that `parameters` admits (absent: every
// group; a list: the groups whose key it holds), the gradients under its
// leaf names are summed and the group's first leaf moves to
// clamp_probability(p - sum * (lr * loss)); every leaf of the group is set
// to that value and every complement leaf ("-" + name) to one minus it.
// All values are computed before the first is stored; leaves of no group are
// never written. Refused (Runtime) "fit_parameters requires the ProbGradient
// semiring" under any other semiring, with nothing changed. The caller holds
// the state lock; the circuit lock is taken inside it.
Status fit_parameters(Semiring semiring, const TavixRuntime& runtime, const LeafGradients& gradients,
                      double lr, double loss, const std::optional<std::vector<std::string>>& parameters,
                      double timestamp);

}  // namespace tavix
