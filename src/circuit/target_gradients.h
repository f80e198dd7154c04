// A ProbGradient update result unpacked by leaf name: per target, the
// probability and its derivative with respect to every leaf.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "circuit/leaf.h"
#include "circuit/reactive.h"
#include "support/text_map.h"

namespace tavix {

// Values keyed by name, in order. Read as a map filled in that order: a name
// that occurs more than once stands for its last value, in the place of its
// first occurrence (as a Python dict built from the list keeps it). Names
// are rarely repeated, so no lookup table is built to merge them.
using NamedValues = std::vector<std::pair<std::string, double>>;

struct TargetGradient {
  double probability = 0.0;
  NamedValues gradients;  // one (leaf name, derivative) per leaf, in leaf order
};

// Target token -> its unpacked value.
using TargetGradients = TextMap<TargetGradient>;

// Unpacks an update result of a ProbGradient circuit with these leaves: a
// target whose vector holds exactly leafs.size() + 1 entries gets entry 0 as
// its probability and entry i + 1 under leaf i's name (a name borne by
// several leaves keeps the entry of the last of them); a vector of any other
// length (say after a leaf was added to a compiled circuit) is passed over
// and its target left out.
TargetGradients gradient_result_maps(const TargetValues& values, const std::vector<Leaf>& leafs);

}  // namespace tavix
