/*
 * Builds leaf start vectors whose width is checked against a size limit before allocating, and
 * registers leaves through the channel manager, turning either failure into a fatal error rather
 * than a returned refusal.
 */
#include "language/leaf_registration.h"

#include <cstdint>
#include <limits>
#include <new>
#include <string>

#include <fmt/format.h>

#include "channels/manager.h"
#include "support/fatal_error.h"

namespace tavix {
namespace {

[[noreturn]] void too_large(size_t entries) {
  fatal(fmt::format("value_size {} is too large for a vector of that many doubles", entries));
}

}  // namespace

size_t max_leaf_vector_entries() {
  // Room for the vector's header (reference count and size) below the limit.
  constexpr size_t header = 4 * sizeof(size_t);
  // With an 8-byte size_t the header is 32 bytes, giving (2^63 - 1 - 32) / 8 = 1152921504606846971
  // entries.
  return (static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max()) - header) /
         sizeof(double);
}

Vector leaf_start_vector(size_t entries, double fill) {
  // Checked first, so an impossible width never reaches the allocator.
  if (entries > max_leaf_vector_entries()) too_large(entries);
  try {
    return Vector(entries, fill);
  } catch (const std::bad_alloc&) {
    too_large(entries);
  }
}

uint32_t register_leaf(const SharedCircuit& circuit, Semiring semiring, std::string_view name,
                       const Vector& probabilities) {
  Result<uint32_t> index = manager_add_leaf(circuit, semiring, name, probabilities);
  if (!index) {
    fatal(fmt::format("leaf '{}' could not be registered: {}", name, index.refusal().message));
  }
  return index.value();
}

}  // namespace tavix
