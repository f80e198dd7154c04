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

// One product per clause, in clause order: the index of the first leaf in
// `leaf_names` (leaf order) named like each literal, compared in
// solver_atom_text form; a negative literal "-x" finds the complement leaf
// "-x". Literals that name no leaf are skipped; a clause whose literals name
// no leaf gives an empty product.
SumProduct build_sum_product(const std::vector<std::string>& leaf_names, const Dnf& dnf);

// The same for numbered clauses, built in place: each literal text is looked
// up once, and each clause's vector becomes its product, so nothing is copied.
SumProduct build_sum_product(const std::vector<std::string>& leaf_names,
                             NumberedClauses&& clauses);

// The ProbGradient widening: the circuit's and the runtime's value_size
// become the number of leaves L plus one, and leaf i's vector becomes L + 1
// entries: its former entry 0, 1.0 at entry i + 1, 0.0 elsewhere. Done in one
// hold of the circuit lock, so nobody sees a half-widened circuit.
void widen_for_gradients(TavixRuntime& runtime);

}  // namespace tavix
