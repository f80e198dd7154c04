// Hash maps and sets keyed by text. The hash is keyed with a random seed drawn
// once per process, so key order differs from run to run and nobody can rely
// on it (nor pick keys that collide).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tavix {

// Keyed hash of a byte string with the process seed.
uint64_t seeded_text_hash(std::string_view text);

// Keys and lookups of every text type (std::string, views, literals) are
// hashed as views of their bytes, so a lookup never builds a std::string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return seeded_text_hash(text); }
};

template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

}  // namespace tavix
