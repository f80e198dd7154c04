#include <vector>

#include <gtest/gtest.h>

#include "support/index_set.h"

namespace tavix {
namespace {

using Indices = std::vector<uint32_t>;

TEST(IndexSet, KeepsEachIndexOnce) {
  IndexSet s;
  EXPECT_TRUE(s.insert(7));
  EXPECT_TRUE(s.insert(2));
  EXPECT_FALSE(s.insert(7));
  EXPECT_TRUE(s.insert(300));  // far beyond the flags so far
  EXPECT_FALSE(s.insert(300));
  EXPECT_EQ(s.take_ascending(), (Indices{2, 7, 300}));
}

// Taking scans the flags when the members are many for their range and sorts
// them when they are few; both give the same ascending list and leave the set
// empty and ready for reuse.
TEST(IndexSet, TakesAscendingWhetherDenseOrSparse) {
  struct Case {
    const char* name;
    Indices inserted;
    Indices ascending;
  };
  const Case cases[] = {
      {"dense", {5, 3, 4, 0, 1, 2}, {0, 1, 2, 3, 4, 5}},
      {"sparse", {900, 12, 4000}, {12, 900, 4000}},
      {"empty", {}, {}},
  };
  for (const Case& k : cases) {
    IndexSet s;
    s.insert(k.inserted.begin(), k.inserted.end());
    EXPECT_EQ(s.take_ascending(), k.ascending) << k.name;
    EXPECT_EQ(s.take_ascending(), Indices{}) << k.name;
    // Every taken member comes in again as a newcomer.
    for (uint32_t i : k.inserted) EXPECT_TRUE(s.insert(i)) << k.name << " " << i;
    EXPECT_EQ(s.take_ascending(), k.ascending) << k.name;
    EXPECT_TRUE(s.insert(12)) << k.name;
    EXPECT_EQ(s.take_ascending(), (Indices{12})) << k.name;
  }
}

TEST(IndexSet, ClearLeavesItReusable) {
  IndexSet a;
  const Indices members{1, 4, 9};
  a.insert(members.begin(), members.end());
  a.clear();
  EXPECT_TRUE(a.insert(9));  // no longer a member
  EXPECT_EQ(a.take_ascending(), (Indices{9}));
}

}  // namespace
}  // namespace tavix
