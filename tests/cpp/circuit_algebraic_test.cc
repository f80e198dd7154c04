/*
 * Tests the algebraic circuit: a numbered list of factors, each a leaf (L) or an edge (M), plus
 * rows, each a sorted set of factor indices. The leaf and edge maps give each id its factor index,
 * and every edit must keep factors, rows and both maps in step. Bad indices raise FatalError.
 */
#include <gtest/gtest.h>

#include "circuit/algebraic.h"
#include "leaf_rows.h"
#include "support/fatal_error.h"

namespace tavix {
namespace {

using Row = std::vector<uint32_t>;
using Rows = std::vector<Row>;
using Map = std::unordered_map<uint32_t, uint32_t>;

// Each add returns the new row's index. The row is stored ascending with repeats removed, so {5,
// 2, 5, 1} becomes {1, 2, 5}.
TEST(Algebraic, AddRowSortsAndDropsDuplicates) {
  AlgebraicCircuit r = AlgebraicCircuit::create(4);
  EXPECT_EQ(r.value_size, 4u);
  EXPECT_EQ(algebraic_add_row(r, {9}), 0u);
  EXPECT_EQ(algebraic_add_row(r, {5, 2, 5, 1}), 1u);
  EXPECT_EQ(algebraic_add_row(r, {}), 2u);
  Row long_row;
  // The values 5, 4, 3, 2, 1, 0, 24, …, 1 cover 0 to 24 and repeat 1 to 5.
  for (uint32_t i = 30; i > 0; --i) long_row.push_back(i % 25);  // general sort path
  algebraic_add_row(r, long_row);
  EXPECT_EQ(r.rows[1], (Row{1, 2, 5}));
  EXPECT_EQ(r.rows[2], Row{});
  Row want;
  for (uint32_t i = 0; i < 25; ++i) want.push_back(i);
  EXPECT_EQ(r.rows[3], want);
}

// Leaves and edges draw indices from one shared count, so leaf 7 and edge 7 are separate factors 0
// and 1.
TEST(Algebraic, OneFactorPerLeafAndPerEdge) {
  AlgebraicCircuit r = AlgebraicCircuit::create(1);
  EXPECT_EQ(algebraic_leaf_factor(r, 7), 0u);
  EXPECT_EQ(algebraic_leaf_factor(r, 7), 0u);
  EXPECT_EQ(algebraic_m_factor(r, 7), 1u);
  EXPECT_EQ(algebraic_m_factor(r, 7), 1u);
  EXPECT_EQ(r.factors, (std::vector<Factor>{{FactorKind::L, 7}, {FactorKind::M, 7}}));
  // A new leaf takes the next factor, a repeated leaf its one factor.
  EXPECT_EQ(algebraic_leaf_factor(r, 3), 2u);
  EXPECT_EQ(algebraic_leaf_factor(r, 7), 0u);
  EXPECT_EQ(algebraic_leaf_factor(r, 3), 2u);
}

// Removing factor 1 (edge 7) drops it from every row and moves later indices down one, in rows and
// in the leaf map alike: leaf 9 goes from 2 to 1.
TEST(Algebraic, RemoveFactorRenumbers) {
  AlgebraicCircuit r = AlgebraicCircuit::create(1);
  algebraic_leaf_factor(r, 3);
  algebraic_m_factor(r, 7);
  algebraic_leaf_factor(r, 9);
  algebraic_add_row(r, {0, 1, 2});
  algebraic_add_row(r, {1});
  algebraic_remove_factor(r, 1);
  EXPECT_EQ(r.factors, (std::vector<Factor>{{FactorKind::L, 3}, {FactorKind::L, 9}}));
  EXPECT_EQ(r.rows, (Rows{{0, 1}, {}}));
  EXPECT_EQ(r.leaf_factors, (Map{{3, 0}, {9, 1}}));
  EXPECT_TRUE(r.m_factors.empty());
  // Only factors 0 and 1 remain, so index 2 is out of range.
  EXPECT_THROW(algebraic_remove_factor(r, 2), FatalError);
}

// Inserting keeps a row sorted and without repeats. rows_with lists, ascending, the rows that hold
// a factor.
TEST(Algebraic, RowInsertAndRowsWith) {
  AlgebraicCircuit r = AlgebraicCircuit::create(1);
  algebraic_add_row(r, {1, 4});
  algebraic_add_row(r, {2});
  algebraic_add_row(r, {4});
  algebraic_row_insert(r, 0, 3);
  algebraic_row_insert(r, 0, 4);  // already there
  algebraic_row_insert(r, 1, 0);
  EXPECT_EQ(r.rows, (Rows{{1, 3, 4}, {0, 2}, {4}}));
  EXPECT_EQ(algebraic_rows_with(r, 4), (Row{0, 2}));
  EXPECT_EQ(algebraic_rows_with(r, 9), Row{});
  // There are three rows (0 to 2), so row 3 is out of range.
  EXPECT_THROW(algebraic_row_insert(r, 3, 0), FatalError);
}

// Renaming changes only the factor's edge id. Its index stays, so rows need no change.
TEST(Algebraic, RenameKeepsThePosition) {
  AlgebraicCircuit r = AlgebraicCircuit::create(1);
  algebraic_leaf_factor(r, 0);
  algebraic_m_factor(r, 5);
  algebraic_add_row(r, {0, 1});
  algebraic_rename_m_factor(r, 1, 5, 8);
  EXPECT_EQ(r.factors[1], (Factor{FactorKind::M, 8}));
  EXPECT_EQ(r.m_factors, (Map{{8, 1}}));
  EXPECT_EQ(r.rows, (Rows{{0, 1}}));
  // The new edge's earlier entry is replaced; a missing old entry is no error.
  algebraic_m_factor(r, 9);  // factor 2
  algebraic_rename_m_factor(r, 1, 4, 9);
  EXPECT_EQ(r.factors[1], (Factor{FactorKind::M, 9}));
  EXPECT_EQ(r.m_factors, (Map{{8, 1}, {9, 1}}));
  // Only factors 0 to 2 exist.
  EXPECT_THROW(algebraic_rename_m_factor(r, 3, 8, 9), FatalError);
}

// The subset keeps only the factors its rows use, renumbered in their old order: 1 becomes 0 and 4
// becomes 1. The value size is kept.
TEST(Algebraic, SubsetKeepsOnlyUsedFactors) {
  AlgebraicCircuit r = AlgebraicCircuit::create(3);
  for (uint32_t leaf = 10; leaf < 14; ++leaf) algebraic_leaf_factor(r, leaf);
  algebraic_m_factor(r, 2);  // factor 4
  auto sub = algebraic_subset(r, {{1, 4}});
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->factors, (std::vector<Factor>{{FactorKind::L, 11}, {FactorKind::M, 2}}));
  EXPECT_EQ(sub->rows, (Rows{{0, 1}}));
  EXPECT_EQ(sub->leaf_factors, (Map{{11, 0}}));
  EXPECT_EQ(sub->m_factors, (Map{{2, 1}}));
  EXPECT_EQ(sub->value_size, 3u);
  // No rows at all gives no circuit, while one empty row still gives one.
  EXPECT_FALSE(algebraic_subset(r, {}).has_value());
  EXPECT_EQ(algebraic_subset(r, {{}})->rows, (Rows{{}}));
  EXPECT_THROW((void)algebraic_subset(r, {{5}}), FatalError);
}

// The first part holds the rows containing the leaf's factor, with the factors they use. The
// second part holds the rest, renumbered: leaf 2 becomes factor 0.
TEST(Algebraic, SplitByLeaf) {
  AlgebraicCircuit r = AlgebraicCircuit::create(1);
  testing::add_leaf_row(r, {0, 1});  // factors L0=0, L1=1
  testing::add_leaf_row(r, {2});     // L2=2
  testing::add_leaf_row(r, {1, 2});
  auto [in, out] = algebraic_split_by_leaf(r, 1);
  ASSERT_TRUE(in && out);
  EXPECT_EQ(in->rows, (Rows{{0, 1}, {1, 2}}));
  EXPECT_EQ(in->factors.size(), 3u);
  EXPECT_EQ(out->rows, (Rows{{0}}));
  EXPECT_EQ(out->factors, (std::vector<Factor>{{FactorKind::L, 2}}));

  AlgebraicCircuit every = AlgebraicCircuit::create(1);
  testing::add_leaf_row(every, {4});
  testing::add_leaf_row(every, {4, 5});
  // An empty part comes back as nullopt.
  auto [all, none] = algebraic_split_by_leaf(every, 4);
  EXPECT_TRUE(all.has_value());
  EXPECT_EQ(all->rows.size(), 2u);
  EXPECT_FALSE(none.has_value());
  // A leaf with no factor gives neither part.
  auto [a, b] = algebraic_split_by_leaf(every, 9);
  EXPECT_FALSE(a || b);
}

// The whole matrix is one record node. Rows are fields separated by " | ", and each factor is
// written as its kind and id.
TEST(Algebraic, DotRecordGraph) {
  AlgebraicCircuit r = AlgebraicCircuit::create(1);
  algebraic_leaf_factor(r, 0);
  algebraic_m_factor(r, 3);
  algebraic_leaf_factor(r, 1);
  algebraic_add_row(r, {0, 1});
  algebraic_add_row(r, {2});
  EXPECT_EQ(algebraic_to_dot(r),
            "digraph AlgebraicCircuit {\n  node [shape=record];\n"
            "  matrix [label=\"{L0\xc2\xb7M3 | L1}\" shape=record];\n}\n");
  EXPECT_EQ(algebraic_to_dot(AlgebraicCircuit::create(1)),
            "digraph AlgebraicCircuit {\n  node [shape=record];\n"
            "  matrix [label=\"{}\" shape=record];\n}\n");
}

}  // namespace
}  // namespace tavix
