// Gradient steps on leaves and the unpacking of ProbGradient results.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "circuit/fit.h"
#include "circuit/reactive.h"
#include "circuit/target_gradients.h"
#include "circuit_probe.h"

namespace tavix {
namespace {

const double kNaN = std::nan("");
using Atoms = std::optional<std::vector<std::string>>;
using Names = std::vector<std::string>;

// A ProbGradient circuit of the named leaves at the given probabilities,
// widened like a compiled one (value_size = leaves + 1), with one target "t"
// over the product of all leaves, computed once so that nothing is dirty.
ReactiveCircuit gradient_circuit(const std::vector<std::string>& names, const std::vector<double>& ps) {
  ReactiveCircuit c = ReactiveCircuit::create(names.size() + 1);
  std::vector<uint32_t> product;
  for (size_t i = 0; i < names.size(); ++i) {
    const auto index = static_cast<uint32_t>(i);
    Vector stored = stored_from_probability(Semiring::ProbGradient, Vector{ps[i]}, index, c.value_size()).value();
    c.push_leaf(Leaf::create(stored, 0.0, names[i], index));
    product.push_back(index);
  }
  EXPECT_TRUE(c.add_sum_product({product}, "t").ok());
  EXPECT_TRUE(c.update(Semiring::ProbGradient).ok());
  return c;
}

std::vector<double> entries(const Vector& v) { return {v.begin(), v.end()}; }

TEST(FitLeafStep, StepClampAndFilters) {
  // One leaf "x" at p = 0.4; lr 0.1, loss 2.0, so the step factor is 0.2.
  const ReactiveCircuit c = gradient_circuit({"x"}, {0.4});
  struct Case {
    const char* name;
    Atoms atoms;
    LeafGradients gradients;
    std::optional<double> expected;  // nothing: no step
  };
  const Case cases[] = {
      {"0.4 - 0.2 * 0.5", std::nullopt, {{"x", 0.5}}, 0.3},
      {"below 0 clamps to 0", std::nullopt, {{"x", 5.0}}, 0.0},
      {"above 1 clamps to 1", std::nullopt, {{"x", -5.0}}, 1.0},
      {"minus infinity clamps to 0", std::nullopt, {{"x", std::numeric_limits<double>::infinity()}}, 0.0},
      {"zero gradient keeps p", std::nullopt, {{"x", 0.0}}, 0.4},
      {"filter naming the leaf", Atoms(Names{"y", "x"}), {{"x", 0.5}}, 0.3},
      {"empty filter admits nothing", Atoms(Names{}), {{"x", 0.5}}, std::nullopt},
      {"filter naming another leaf", Atoms(Names{"y"}), {{"x", 0.5}}, std::nullopt},
      {"filter compares whole names", Atoms(Names{"x "}), {{"x", 0.5}}, std::nullopt},
      {"no gradient for the leaf", std::nullopt, {{"y", 0.5}}, std::nullopt},
      {"empty gradients", std::nullopt, {}, std::nullopt},
  };
  for (const Case& k : cases) {
    std::optional<LeafStep> step = fit_leaf_step(c.leafs(), k.atoms, k.gradients, 0.1, 2.0, 0);
    ASSERT_EQ(step.has_value(), k.expected.has_value()) << k.name;
    if (!step) continue;
    EXPECT_EQ(step->first, 0u) << k.name;
    if (*k.expected == 0.0 || *k.expected == 1.0) {
      EXPECT_EQ(step->second, *k.expected) << k.name;  // exactly the bound
    } else {
      EXPECT_NEAR(step->second, *k.expected, 1e-15) << k.name;
    }
  }
}

TEST(FitLeafStep, NaNPassesTheClamp) {
  const ReactiveCircuit c = gradient_circuit({"x"}, {0.4});
  std::optional<LeafStep> step = fit_leaf_step(c.leafs(), std::nullopt, {{"x", kNaN}}, 0.1, 2.0, 0);
  ASSERT_TRUE(step.has_value());
  EXPECT_TRUE(std::isnan(step->second));
  EXPECT_TRUE(std::isnan(clamp_probability(kNaN)));
  EXPECT_EQ(clamp_probability(-0.5), 0.0);
  EXPECT_EQ(clamp_probability(1.5), 1.0);
  EXPECT_EQ(clamp_probability(0.25), 0.25);
}

TEST(ReactiveCircuitFit, MovesEachLeafFromItsOldValueAndMarksParentsDirty) {
  ReactiveCircuit c = gradient_circuit({"a", "b", "c"}, {0.5, 0.2, 0.9});
  ASSERT_TRUE(ReactiveCircuitProbe::dirty_nodes(c).empty());
  // lr 0.5 * loss 0.2 = 0.1: a 0.5 - 0.1 * 2 = 0.3; b has no gradient;
  // c 0.9 - 0.1 * (-3) = 1.2 -> 1.0.
  c.fit({{"a", 2.0}, {"c", -3.0}, {"nobody", 1.0}}, 0.5, 0.2, std::nullopt, 7.0);
  EXPECT_EQ(c.leafs()[0].value.size(), 4u);
  EXPECT_NEAR(c.leafs()[0].value[0], 0.3, 1e-15);
  // The stored vector keeps the gradient layout: 1.0 in the leaf's own slot.
  EXPECT_EQ(std::vector<double>(c.leafs()[0].value.begin() + 1, c.leafs()[0].value.end()),
            (std::vector<double>{1.0, 0.0, 0.0}));
  EXPECT_EQ(entries(c.leafs()[1].value), (std::vector<double>{0.2, 0.0, 1.0, 0.0}));
  EXPECT_EQ(entries(c.leafs()[2].value), (std::vector<double>{1.0, 0.0, 0.0, 1.0}));
  // Nothing recomputed; the target's node waits for the next update.
  EXPECT_EQ(ReactiveCircuitProbe::dirty_nodes(c).size(), 1u);
  Result<TargetValues> values = c.update(Semiring::ProbGradient);
  ASSERT_TRUE(values.ok());
  // t = a b c = 0.3 * 0.2 * 1.0.
  EXPECT_NEAR(values.value().at("t")[0], 0.06, 1e-15);
}

TEST(ReactiveCircuitFit, FilterAndChangeTest) {
  ReactiveCircuit c = gradient_circuit({"a", "-a"}, {0.5, 0.5});
  // The filter admits "-a" only: "a" keeps 0.5 although it has a gradient.
  c.fit({{"a", 1.0}, {"-a", 1.0}}, 0.1, 1.0, Atoms(Names{"-a"}), 1.0);
  EXPECT_EQ(c.leafs()[0].value[0], 0.5);
  EXPECT_NEAR(c.leafs()[1].value[0], 0.4, 1e-15);
  ASSERT_TRUE(c.update(Semiring::ProbGradient).ok());
  // A step within 0.001 of the stored value is no change: nothing dirty.
  c.fit({{"a", 0.005}}, 0.1, 1.0, std::nullopt, 2.0);
  EXPECT_EQ(c.leafs()[0].value[0], 0.5);
  EXPECT_TRUE(ReactiveCircuitProbe::dirty_nodes(c).empty());
  // A NaN step is a change and is stored as NaN.
  c.fit({{"a", kNaN}}, 0.1, 1.0, std::nullopt, 3.0);
  EXPECT_TRUE(std::isnan(c.leafs()[0].value[0]));
  EXPECT_FALSE(ReactiveCircuitProbe::dirty_nodes(c).empty());
}

TEST(RequireProbGradient, RefusesEveryOtherSemiring) {
  EXPECT_TRUE(require_prob_gradient(Semiring::ProbGradient, "fit").ok());
  for (Semiring s : {Semiring::LogProb, Semiring::MaxProduct, Semiring::Fuzzy, Semiring::Boolean}) {
    Status refused = require_prob_gradient(s, "fit_parameters");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.refusal().kind, Refusal::Kind::Runtime);
    EXPECT_EQ(refused.refusal().message, "fit_parameters requires the ProbGradient semiring");
  }
}

TEST(GradientResultMaps, UnpacksByLeafNameAndPassesOverOtherWidths) {
  std::vector<Leaf> leafs;
  const char* names[] = {"a", "b", "a"};  // "a" twice
  for (uint32_t i = 0; i < 3; ++i) leafs.push_back(Leaf::create(Vector{0.0}, 0.0, names[i], i));
  TargetValues values;
  values.emplace("whole", Vector{0.25, 1.0, 2.0, 3.0});
  values.emplace("short", Vector{0.5, 1.0, 2.0});
  values.emplace("long", Vector{0.5, 1.0, 2.0, 3.0, 4.0});
  TargetGradients unpacked = gradient_result_maps(values, leafs);
  ASSERT_EQ(unpacked.size(), 1u);
  const TargetGradient& whole = unpacked.at("whole");
  EXPECT_EQ(whole.probability, 0.25);
  // One entry per leaf, in leaf order: read as a map, "a" ends with the
  // last leaf's derivative.
  EXPECT_EQ(whole.gradients, (NamedValues{{"a", 1.0}, {"b", 2.0}, {"a", 3.0}}));

  // Without leaves a one-entry vector is the whole value.
  TargetValues single;
  single.emplace("t", Vector{0.75});
  TargetGradients bare = gradient_result_maps(single, {});
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare.at("t").probability, 0.75);
  EXPECT_TRUE(bare.at("t").gradients.empty());
}

}  // namespace
}  // namespace tavix
