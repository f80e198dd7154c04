// Writing a parsed model out as an answer set program for its first target.
#pragma once

#include <string>
#include <vector>

#include "language/concepts.h"
#include "support/text_map.h"

namespace tavix {

// The ASP line of one rule, line feed included: the head (in choice braces
// when the rule carries a probability), then " :- " and the literals joined
// by ", " when it has any, then ".".
std::string asp_rule_line(const RuleRecord& rule);

// The answer set program for `target`: a free choice for every Probability
// or Boolean source some rule body uses and for every comparison channel of a
// Number or Density source, one choice of exactly one category per
// categorical source, link rules from comparisons with variables to the
// ground comparison atoms, one ASP rule per rule (a probabilistic rule also
// chooses its cause atom freely), and the constraint that the target holds.
// Every line ends with one line feed. `comparison_channels` maps the atom of
// a Number or Density source to its channels. A source record carrying
// Categorical is a broken invariant and throws FatalError.
std::string asp_program_text(const std::vector<SourceRecord>& sources,
                             const std::vector<CategoricalSourceRecord>& categorical_sources,
                             const std::vector<RuleRecord>& rules, const SourceRecord& target,
                             const TextMap<std::vector<ComparisonChannel>>& comparison_channels);

}  // namespace tavix
