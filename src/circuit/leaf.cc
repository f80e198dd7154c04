/*
 * Builds leaves and compares their values. create keeps a value exactly as given, and
 * from_probability first converts probabilities through stored_from_probability. make_leaf_pair
 * builds a rule parameter's value leaf at index 0 and then its complement leaf at index 1, named
 * "-" plus the name.
 */
#include "circuit/leaf.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tavix {

Leaf Leaf::create(Vector value, double initial_rate, std::string name, uint32_t index) {
  Leaf leaf;
  leaf.tracker = KalmanFilter::create(initial_rate);
  leaf.value = std::move(value);
  leaf.rate = initial_rate;
  leaf.name = std::move(name);
  leaf.index = index;
  return leaf;
}

Result<Leaf> Leaf::from_probability(Semiring semiring, const Vector& p, double initial_rate,
                                    std::string name, uint32_t index) {
  Result<Vector> stored = stored_from_probability(semiring, p, index);
  if (!stored) return stored.refusal();
  return create(std::move(stored).value(), initial_rate, std::move(name), index);
}

bool values_close(const Vector& stored, const Vector& fresh) {
  if (stored.size() != fresh.size()) return false;
  const double* a = stored.data();
  const double* b = fresh.data();
  // Example: entries 0.5 and 0.5009 differ by 0.0009 and pass; 0.5 and 0.502 differ by 0.002 and
  // fail.
  for (size_t i = 0; i < stored.size(); ++i) {
    // Written so that a NaN difference (two equal infinities, a NaN entry)
    // fails the test.
    if (!(std::fabs(a[i] - b[i]) <= 0.001)) return false;
  }
  return true;
}

Result<LeafPair> make_leaf_pair(Semiring semiring, std::string_view name, const Vector& p) {
  Result<Leaf> value_leaf = Leaf::from_probability(semiring, p, 0.0, std::string(name), 0);
  if (!value_leaf) return value_leaf.refusal();
  // The complement is computed only once the value leaf has succeeded, so a refused p builds
  // nothing.
  Vector complement = complement_from_probability(semiring, p);
  LeafPair pair;
  pair.name = std::string(name);
  pair.leaves.push_back(std::move(value_leaf).value());
  // create takes the complement exactly as complement_from_probability returned it, with no
  // further conversion.
  pair.leaves.push_back(Leaf::create(std::move(complement), 0.0, "-" + std::string(name), 1));
  return pair;
}

}  // namespace tavix
