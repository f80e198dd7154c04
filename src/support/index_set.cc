/*
 * Grows the flag table, and empties the set or drains it in ascending order, resetting only the
 * members' flags rather than the whole table.
 */
#include "support/index_set.h"

#include <algorithm>

namespace tavix {

void IndexSet::grow_to(uint32_t index) {
  // Growth at least doubles the table: index 9 with 4 flags gives 10 flags, and with 6 flags gives
  // 12.
  flags_.resize(std::max(static_cast<size_t>(index) + 1, flags_.size() * 2), 0);
}

void IndexSet::clear() {
  for (uint32_t index : members_) flags_[index] = 0;
  members_.clear();
}

std::vector<uint32_t> IndexSet::take_ascending() {
  std::vector<uint32_t> out;
  out.reserve(members_.size());
  // The flags are scanned once members fill at least an eighth of them: 100 members over 800 flags
  // scan, 10 members sort.
  if (members_.size() * 8 >= flags_.size()) {
    for (uint32_t i = 0; i < flags_.size(); ++i) {
      if (flags_[i]) out.push_back(i);
    }
  } else {
    out = members_;
    std::sort(out.begin(), out.end());
  }
  clear();
  return out;
}

}  // namespace tavix
