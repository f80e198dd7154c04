// The leaves of rule parameters and the parameter groups: each probabilistic
// rule weighs its cause atom with a value leaf holding the rule's probability
// and a complement leaf holding one minus it; rules that share a head
// predicate and a rule counter share one group.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "circuit/semiring.h"
#include "language/dnf.h"
#include "language/runtime.h"

namespace tavix {

// "<predicate of head>#<counter>", the predicate as written (not sanitised).
std::string parameter_group_key(std::string_view head, std::uint32_t counter);

// For each probabilistic rule whose head has no variables, in program order:
// the leaf pair of its cause atom (head text sanitised, "_cause_", the number
// of earlier probabilistic rules with the same head text), registered with
// value_size entries of p and of 1 - p in the semiring's form, and the cause
// atom appended to its parameter group.
void add_rule_parameters(Semiring semiring, TavixRuntime& runtime);

// For probabilistic rules whose head has variables: every ground atom of
// their cause predicates that appears in `clauses`, in either polarity, gets
// a leaf pair at its first appearance (clauses in order, literals in order)
// and joins its rule's parameter group. A later rule with the same cause
// predicate supplies the probability. Nothing happens without such rules.
void add_grounded_parameters(Semiring semiring, TavixRuntime& runtime,
                             const NumberedClauses& clauses);

// The cause predicates of the probabilistic rules whose heads have variables,
// in no particular order; empty without such rules.
std::vector<std::string> grounded_cause_predicates(const TavixRuntime& runtime);

// Whether add_grounded_parameters takes `literal` for a ground cause atom,
// given the predicates of grounded_cause_predicates: the literal, every
// leading "-" dropped, is one of them or continues one with "(".
bool names_grounded_cause(const std::vector<std::string>& predicates, std::string_view literal);

}  // namespace tavix
