/*
 * Computes the keyed hash behind TextHash: a seed drawn once at static initialization is mixed
 * with the length, then with each 8-byte word and the zero-padded tail, and once more at the end.
 */
#include "support/text_map.h"

#include <cstring>
#include <random>

namespace tavix {
namespace {

uint64_t draw_seed() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

const uint64_t process_seed = draw_seed();

// Multiplies into 128 bits and XORs the high half onto the low half.
inline uint64_t mix(uint64_t a, uint64_t b) {
  __uint128_t product = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

}  // namespace

uint64_t seeded_text_hash(std::string_view text) {
  constexpr uint64_t k0 = 0xa0761d6478bd642fULL;
  constexpr uint64_t k1 = 0xe7037ed1a0b428dbULL;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  uint64_t h = process_seed ^ k0 ^ (n * k1);
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    h = mix(h ^ word, k1);
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  h = mix(h ^ tail ^ (static_cast<uint64_t>(n) << 56), k1);
  return mix(h, k0 ^ process_seed);
}

}  // namespace tavix
