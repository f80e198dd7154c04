// The five semirings a circuit computes under: stored forms of values, the
// conversions where values enter and leave a circuit, and the arithmetic of a
// sum-of-products node. Behaviour per semiring is one generic implementation,
// instantiated once per tag; with_semiring() turns a runtime tag into the
// compile-time one at each entry point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/fatal_error.h"
#include "support/result.h"
#include "support/vector.h"

namespace tavix {

enum class Semiring : uint8_t { LogProb = 0, MaxProduct = 1, Fuzzy = 2, Boolean = 3, ProbGradient = 4 };

// "LogProb", "MaxProduct", "Fuzzy", "Boolean" or "ProbGradient".
const char* semiring_name(Semiring semiring);

// The semiring a lower-cased name chooses: "logprob" or "log_prob",
// "maxproduct" or "max_product", "fuzzy", "boolean", "probgradient" or
// "prob_gradient"; nothing for any other text.
std::optional<Semiring> semiring_from_name(std::string_view lowered);

// Calls f(std::integral_constant<Semiring, S>{}) for the runtime tag: the one
// place that switches on the semiring.
template <typename F>
decltype(auto) with_semiring(Semiring semiring, F&& f) {
  switch (semiring) {
    case Semiring::LogProb:
      return f(std::integral_constant<Semiring, Semiring::LogProb>{});
    case Semiring::MaxProduct:
      return f(std::integral_constant<Semiring, Semiring::MaxProduct>{});
    case Semiring::Fuzzy:
      return f(std::integral_constant<Semiring, Semiring::Fuzzy>{});
    case Semiring::Boolean:
      return f(std::integral_constant<Semiring, Semiring::Boolean>{});
    case Semiring::ProbGradient:
      return f(std::integral_constant<Semiring, Semiring::ProbGradient>{});
  }
  fatal("unknown semiring tag " + std::to_string(static_cast<int>(semiring)));
}

// Element-wise conversions; each returns a new Vector of the input's width.
Vector map_ln(const Vector& v);              // ln x (0 gives -inf, negative or NaN gives NaN)
Vector map_exp(const Vector& v);             // exp x (-inf gives 0.0)
Vector map_indicator(const Vector& v);       // 1.0 if x > 0, else 0.0 (NaN gives 0.0)
Vector map_complement(const Vector& v);      // 1 - x
Vector map_log_complement(const Vector& v);  // ln(1 - exp(ln x)), in these three steps

// A stored Vector as handed out: map_exp under LogProb and MaxProduct, a copy
// (sharing nothing with the input) under the other semirings.
Vector to_output(Semiring semiring, const Vector& stored);
// The same for a value the caller gives up: when no other handle shares its
// buffer, the buffer itself is converted and handed back.
Vector to_output(Semiring semiring, Vector&& stored);

// The stored form of probabilities p for the leaf with that index: ln under
// LogProb and MaxProduct, a copy under Fuzzy, the 0/1 indicator under Boolean;
// under ProbGradient zeros of max(p's width, min_width) entries with entry 0 =
// p[0] and entry index + 1 = 1.0 when it fits (refused (Value) when p is
// empty). min_width is used by ProbGradient only (a leaf update passes the
// circuit's value_size).
Result<Vector> stored_from_probability(Semiring semiring, const Vector& p, uint32_t index,
                                       size_t min_width = 0);

// The stored form of 1 - p for the complement leaf of a rule parameter:
// map_log_complement under LogProb and MaxProduct, map_complement under
// Fuzzy and ProbGradient, the complement of the indicator under Boolean.
Vector complement_from_probability(Semiring semiring, const Vector& p);

// Whether values carry derivatives after the probability (ProbGradient):
// such a circuit is one batch slot wide and widened for its leaves.
bool carries_derivatives(Semiring semiring);

// The width of a comparison leaf's start vector. Under LogProb and
// ProbGradient one entry, which the evaluation applies to every batch slot
// (and the gradient widening replaces); the others start with `value_size`.
size_t comparison_start_width(Semiring semiring, size_t value_size);

// The zero of the semiring, in every entry: -inf under LogProb and
// MaxProduct, 0.0 otherwise. A node without rows has this value.
double semiring_zero(Semiring semiring);

// Whether a factor Vector of `width` entries can be multiplied into a row of
// `value_size` entries. Every semiring takes width value_size, and width 1 as
// one value standing for every batch slot (under ProbGradient: a probability
// whose derivative entries are all 0). ProbGradient also takes a wider factor
// and ignores the entries beyond value_size; a width between 1 and
// value_size lacks derivative entries and does not fit.
bool factor_width_fits(Semiring semiring, size_t width, size_t value_size);

// The refusal for a factor width that does not fit, naming width and limit.
Refusal factor_width_refusal(Semiring semiring, size_t width, size_t value_size);

// The value of one sum-of-products node in stored form: the semiring sum over
// `rows` of the product of each row's factor Vectors (`factors[i]` holds the
// entries of factor index i), as a new Vector of value_size entries. A factor
// index with no factor is a fatal error, and so is a factor that does not fit
// by factor_width_fits (callers check widths first). Pure; safe to call from
// several threads at once. Allocates the result; its working buffers live on
// the stack unless they exceed 64 doubles (more than 64 factors at
// value_size 1, or a wide value_size); nothing per row or factor.
template <Semiring S>
Vector evaluate_rows(size_t value_size, std::span<const std::vector<uint32_t>> rows,
                     std::span<const std::span<const double>> factors);

}  // namespace tavix
