// The compile pipeline: a Tavix model text becomes a running TavixRuntime.
// The statements are parsed, the leaves, channels and listener threads of the
// sources and the leaves of the rule parameters are registered in a new
// shared circuit, and, when the model has a target, the answer set program of
// the first target is solved by clingo and its stable models enter the
// circuit as one sum of products under that target's topic.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "circuit/reactive.h"
#include "circuit/semiring.h"
#include "language/asp.h"
#include "language/dnf.h"
#include "language/runtime.h"

namespace tavix {

// Compiles `model` under `semiring` with batch width `value_size`; with
// `verbose` set, progress lines go to the process's standard output (stdio
// stdout, flushed line by line). Runs on the caller's thread and takes no
// lock but the new circuit's, each time briefly. Has no ordinary error:
// unrecognised statements are dropped, and every failure (clingo, a thread
// that cannot start, a value_size too large to allocate, ProbGradient with a
// value_size other than 1) throws FatalError after releasing everything the
// compile built; the listener threads started so far then end by themselves.
// The listener threads of the returned runtime are detached; each ends once
// the runtime and every writer of its channel are gone.
TavixRuntime compile_for_semiring(Semiring semiring, std::string_view model, size_t value_size,
                                  bool verbose);

// An atom as clingo renders it, for matching leaf names against stable-model
// literals: white space inside argument lists (and between a predicate and its
// "(") dropped, except inside double-quoted strings, which clingo keeps as
// written. dist(car, home) gives dist(car,home); p("a b") stays.
std::string solver_atom_text(std::string_view atom);

// The literals a compile keeps from the stable models of its target's
// program, as the filter of solve_asp_clauses: those that name a leaf of
// `leaf_names` (compared as build_sum_product compares them) and those that
// name, in either polarity, a ground atom of one of `cause_predicates`
// (names_grounded_cause), whose leaf pair add_grounded_parameters adds after
// the solve; never a literal of `target_atom` itself, in either polarity,
// even when it names a leaf. `target_atom` is taken as a model writes it.
// The filter keeps its own copies of what it needs.
LiteralFilter clause_literal_filter(std::string_view target_atom,
                                    const std::vector<std::string>& leaf_names,
                                    std::vector<std::string> cause_predicates);

// One product per clause, in clause order, built in place: each clause's
// vector becomes its product, holding the index of the first leaf in
// `leaf_names` (leaf order) named like each literal, compared in
// solver_atom_text form; a negative literal "-x" finds the complement leaf
// "-x". Each literal text is looked up once. Literals that name no leaf are
// skipped; a clause whose literals name no leaf gives an empty product.
SumProduct build_sum_product(const std::vector<std::string>& leaf_names,
                             NumberedClauses&& clauses);

// The ProbGradient widening: the circuit's and the runtime's value_size
// become the number of leaves L plus one, and leaf i's vector becomes L + 1
// entries: its former entry 0, 1.0 at entry i + 1, 0.0 elsewhere. Done in one
// hold of the circuit lock, so nobody sees a half-widened circuit.
void widen_for_gradients(TavixRuntime& runtime);

}  // namespace tavix
