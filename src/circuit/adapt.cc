// Adapt: regroup every leaf by its change rate. Slow leaves sink below fast
// ones, so that a change of a fast leaf dirties few nodes while the results
// over slow leaves stay cached in the edges below.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "circuit/clustering.h"
#include "circuit/reactive.h"
#include "support/fatal_error.h"
#include "support/float_text.h"
#include "support/stdout_writer.h"

namespace tavix {
namespace {

void move_leaf(ReactiveCircuit& circuit, Semiring semiring, size_t leaf, bool lift,
               size_t times) {
  for (size_t i = 0; i < times; ++i) {
    const Status moved =
        lift ? circuit.lift_leaf(semiring, leaf) : circuit.drop_leaf(semiring, leaf);
    if (!moved) fatal(moved.refusal().message);  // every index here names a leaf
  }
}

}  // namespace

Status ReactiveCircuit::adapt(Semiring semiring, const std::vector<double>& thresholds) {
  // The clustering gives a NaN or +inf rate no level of its own, and no
  // leaves no levels at all: refused before anything is printed or moved.
  if (leafs_.empty()) return Refusal::value("adapt needs a circuit with at least one leaf");
  std::vector<double> rates;
  rates.reserve(leafs_.size());
  for (size_t i = 0; i < leafs_.size(); ++i) {
    const double rate = leafs_[i].rate;
    if (std::isnan(rate) || rate == std::numeric_limits<double>::infinity()) {
      return Refusal::value(
          fmt::format("adapt needs a finite change rate for every leaf; leaf {} has {}", i,
                      float_text(rate)));
    }
    rates.push_back(rate);
  }
  std::vector<size_t> levels = frequency_clustering(rates, thresholds);
  if (levels.size() != leafs_.size()) fatal("the rate clustering must give one level per leaf");

  std::string line = "[";
  for (size_t i = 0; i < levels.size(); ++i) {
    if (i > 0) line += ", ";
    line += std::to_string(levels[i]);
  }
  line += "]\n";
  write_stdout(line);

  if (leaf_levels_.empty()) {
    for (size_t i = 0; i < levels.size(); ++i) {
      move_leaf(*this, semiring, i, false, levels[i]);
    }
  } else {
    // Leaves added since the last call are not moved; their level is stored.
    const size_t covered = std::min(leaf_levels_.size(), levels.size());
    for (size_t i = 0; i < covered; ++i) {
      if (levels[i] > leaf_levels_[i]) {
        move_leaf(*this, semiring, i, false, levels[i] - leaf_levels_[i]);
      } else if (levels[i] < leaf_levels_[i]) {
        move_leaf(*this, semiring, i, true, leaf_levels_[i] - levels[i]);
      }
    }
  }
  leaf_levels_ = std::move(levels);
  return {};
}

}  // namespace tavix
