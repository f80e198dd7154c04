// Leaves: the inputs of a circuit, each a value in the semiring's stored form
// with a change-rate tracker; the change test; the value and complement leaf
// of a rule parameter.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "circuit/semiring.h"
#include "support/result.h"
#include "support/vector.h"
#include "tracking/kalman.h"

namespace tavix {

struct Leaf {
  KalmanFilter tracker;
  Vector value;  // stored form; replaced as a whole at every change, never written in place
  double rate = 0.0;  // estimated changes per second
  std::string name;
  uint32_t index = 0;  // position in the circuit's leafs; under ProbGradient its derivative is entry index + 1
  std::set<uint32_t> parents;  // nodes using the leaf and all their ancestors

  // Keeps `value` as given (no conversion, no copy); rate = initial_rate; the
  // tracker starts from initial_rate; parents empty.
  static Leaf create(Vector value, double initial_rate, std::string name, uint32_t index);

  // The same with the value built from probabilities p by the semiring's rule
  // (stored_from_probability). Refused (Value) when p is empty under
  // ProbGradient; nothing is built then.
  static Result<Leaf> from_probability(Semiring semiring, const Vector& p, double initial_rate,
                                       std::string name, uint32_t index);
};

// The change test: false for different widths, and for any entry pair whose
// difference is above 0.001 or not a number (two equal infinities, a NaN).
bool values_close(const Vector& stored, const Vector& fresh);

// A rule parameter's leaves: [value leaf (name, index 0), complement leaf
// ("-" + name, index 1)], both with rate 0.0.
struct LeafPair {
  std::string name;
  std::vector<Leaf> leaves;
};

// Refused (Value) only under ProbGradient for an empty p.
Result<LeafPair> make_leaf_pair(Semiring semiring, std::string_view name, const Vector& p);

}  // namespace tavix
