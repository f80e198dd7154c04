// Entry-by-entry equality of two Vectors, for the checks. The system itself
// never asks whether two Vectors are equal (a leaf change is judged with a
// tolerance).
#pragma once

#include <algorithm>

#include "support/vector.h"

namespace tavix {

// Same length and equal entries (so a NaN entry is never equal).
inline bool operator==(const Vector& a, const Vector& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace tavix
