// A set of small indices (node numbers): a flag per index says who is in,
// and the members are kept in the order they came. Inserting is a flag test
// and, for a newcomer, one push; taking the members in ascending order scans
// the flags when the set is dense and sorts the few members otherwise.
#pragma once

#include <cstdint>
#include <vector>

namespace tavix {

class IndexSet {
 public:
  IndexSet() = default;

  // True when `index` was not yet a member.
  bool insert(uint32_t index) {
    if (index >= flags_.size()) grow_to(index);
    if (flags_[index]) return false;
    flags_[index] = 1;
    members_.push_back(index);
    return true;
  }
  template <typename It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  // Empties the set; it keeps its room.
  void clear();

  // The members in ascending order; the set is left empty but keeps its
  // room, so that filling it again allocates nothing.
  std::vector<uint32_t> take_ascending();

 private:
  void grow_to(uint32_t index);

  std::vector<char> flags_;
  std::vector<uint32_t> members_;
};

}  // namespace tavix
