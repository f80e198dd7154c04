// evaluate_rows for the semiring a runtime tag names, over Vectors, for the
// checks that run one table of cases under every semiring: the selection
// every entry point of the system makes with with_semiring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "circuit/semiring.h"
#include "support/vector.h"

namespace tavix {

inline Vector evaluate_rows(Semiring semiring, size_t value_size,
                            std::span<const std::vector<uint32_t>> rows,
                            std::span<const Vector> factors) {
  std::vector<std::span<const double>> views;
  views.reserve(factors.size());
  for (const Vector& f : factors) views.push_back(f.span());
  return with_semiring(semiring, [&](auto tag) {
    return evaluate_rows<decltype(tag)::value>(value_size, rows, views);
  });
}

}  // namespace tavix
