// The ProbGradient compile: the batch-width entry check and the widening that
// gives every leaf its own derivative slot.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/manager.h"
#include "channels/writers.h"
#include "language/tavix.h"
#include "language_compile_helpers.h"
#include "support/fatal_error.h"

namespace tavix {
namespace {

using compile_test::capture_stdout;
using compile_test::entries;
using compile_test::full_value;
using compile_test::leaf_names;
using compile_test::set_pair;
using compile_test::stored_values;

// A ProbGradient compile with a value_size other than 1 throws FatalError before anything reaches
// standard output, so the captured output must be empty.
TEST(CompileGradient, RefusesBatchingBeforeBuildingOrPrintingAnything) {
  struct Case {
    size_t value_size;
    const char* message;
  };
  const Case cases[] = {
      {0, "ProbGradient does not support batching (value_size must be 1, got 0)"},
      {2, "ProbGradient does not support batching (value_size must be 1, got 2)"},
  };
  for (const Case& c : cases) {
    std::string message;
    // The compile runs inside capture_stdout so that anything it prints is recorded.
    std::string printed = capture_stdout([&] {
      try {
        TavixRuntime runtime = compile_for_semiring(
            Semiring::ProbGradient, "rain <- source(\"/r\", Probability).", c.value_size, true);
      } catch (const FatalError& error) {
        message = error.message();
      }
    });
    // message stays empty when nothing is thrown, which fails this check.
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(printed, "");
  }
}

TEST(CompileGradient, WideningGivesEveryLeafItsOwnDerivativeSlot) {
  constexpr const char* model =
      "a <- source(\"/a\", Probability).\n"
      "b <- source(\"/b\", Probability).\n"
      "t if a.\n"
      "t if b.\n"
      "t -> target(\"/t\").\n";
  TavixRuntime runtime = compile_for_semiring(Semiring::ProbGradient, model, 1, false);
  // Widening makes value_size 1 + the number of leaves: entry 0 holds the probability and entry 1
  // + i is leaf i's derivative seed, so four leaves give 5.
  EXPECT_EQ(runtime.value_size, 5u);
  EXPECT_EQ(runtime.channel_manager.shared_circuit->lock()->value_size(), 5u);
  std::vector<Vector> values = stored_values(runtime);
  ASSERT_EQ(values.size(), 4u);
  // Freshly compiled value leaves hold probability 0 and complements 1, each followed by a one-hot
  // seed at 1 + its leaf index.
  const std::vector<std::vector<double>> expected = {
      {0.0, 1.0, 0.0, 0.0, 0.0},  // a
      {1.0, 0.0, 1.0, 0.0, 0.0},  // -a
      {0.0, 0.0, 0.0, 1.0, 0.0},  // b
      {1.0, 0.0, 0.0, 0.0, 1.0},  // -b
  };
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(entries(values[i]), expected[i]) << i;

  // t = a(1-b) + b(1-a) + ab over the leaves a, -a, b, -b at .5, .5, .4, .6:
  // d/da = -b + b = .6 + .4, d/d(-a) = b, d/db = -a + a, d/d(-b) = a.
  set_pair(runtime, Semiring::ProbGradient, 0, 0.5);
  // set_pair writes a leaf and its complement, so a=.5, -a=.5, b=.4, -b=.6; leaves 0 and 2 are the
  // value leaves.
  set_pair(runtime, Semiring::ProbGradient, 2, 0.4);
  std::optional<Vector> value = full_value(runtime, Semiring::ProbGradient, "/t");
  ASSERT_TRUE(value.has_value());
  // Entry 0 is .5·.6 + .4·.5 + .5·.4 = .7; entries 1 to 4 are the derivatives worked out above.
  const std::vector<double> gradient = {0.7, 1.0, 0.4, 1.0, 0.5};
  ASSERT_EQ(value->size(), gradient.size());
  for (size_t i = 0; i < gradient.size(); ++i) EXPECT_NEAR((*value)[i], gradient[i], 1e-12) << i;
}

TEST(CompileGradient, LeavesOfGroundedParametersAreWidenedToo) {
  constexpr const char* model =
      "room(kitchen).\n"
      "alarm(X) <- P(0.3) if room(X).\n"
      "any if alarm(kitchen).\n"
      "any -> target(\"/any\").\n";
  TavixRuntime runtime = compile_for_semiring(Semiring::ProbGradient, model, 1, false);
  EXPECT_EQ(leaf_names(runtime),
            (std::vector<std::string>{"alarm_cause_0(kitchen)", "-alarm_cause_0(kitchen)"}));
  // One grounded pair makes value_size 1 + 2 = 3: probabilities .3 and .7 in entry 0, then seeds
  // 1,0 and 0,1.
  EXPECT_EQ(runtime.value_size, 3u);
  std::vector<Vector> values = stored_values(runtime);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_NEAR(values[0][0], 0.3, 1e-12);
  EXPECT_NEAR(values[1][0], 0.7, 1e-12);
  EXPECT_EQ(std::vector<double>(values[0].begin() + 1, values[0].end()),
            (std::vector<double>{1.0, 0.0}));
  EXPECT_EQ(std::vector<double>(values[1].begin() + 1, values[1].end()),
            (std::vector<double>{0.0, 1.0}));
}

TEST(CompileGradient, CategoricalListenerKeepsItsOneEntrySlices) {
  constexpr const char* model =
      "{low, high} <- source(\"/load\", Categorical).\n"
      "over if high.\n"
      "over -> target(\"/over\").\n";
  // The two categories are two leaves, so value_size is 3.
  TavixRuntime runtime = compile_for_semiring(Semiring::ProbGradient, model, 1, false);
  EXPECT_EQ(runtime.value_size, 3u);
  ChannelSender sender = manager_sender_for_channel(runtime.channel_manager.channel_map, "/load");
  // The sent vector reaches the circuit through the channel listener, so the target is polled
  // until its probability reaches .7 or ten seconds pass.
  writer_send(sender, Vector{0.3, 0.7}, 5.0);
  // over is high alone: probability .7, derivative 1 with respect to high
  // (leaf 1, entry 2).
  EXPECT_NEAR(compile_test::poll_target(runtime, Semiring::ProbGradient, "/over", 0.7), 0.7,
              1e-9);
  std::optional<Vector> value = full_value(runtime, Semiring::ProbGradient, "/over");
  ASSERT_TRUE(value.has_value());
  // low takes the first category's 0.3 and high the 0.7; only high's seed reaches the target.
  EXPECT_EQ(entries(*value), (std::vector<double>{0.7, 0.0, 1.0}));
}

}  // namespace
}  // namespace tavix
