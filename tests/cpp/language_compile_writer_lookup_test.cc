// Finding the writer of a compiled source by its atom or its channel.
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "channel_probe.h"
#include "channels/writers.h"
#include "language/tavix.h"
#include "language/writer_lookup.h"

namespace tavix {
namespace {

// rain is declared twice, on /rain and /rain2. temp carries two comparisons, and wind is a Density
// source with one.
constexpr const char* kModel =
    "rain <- source(\"/rain\", Probability).\n"
    "door <- source(\"/door\", Boolean).\n"
    "temp <- source(\"/temp\", Number).\n"
    "wind <- source(\"/wind\", Density).\n"
    "rain <- source(\"/rain2\", Probability).\n"
    "hot if temp > 30 and temp < 40.\n"
    "storm if wind > 20.\n"
    "wet if rain.\n";

// Each test compiles its own runtime, so changes to channel_map do not carry over between tests.
class CompileWriterLookup : public ::testing::Test {
 protected:
  TavixRuntime runtime_ = compile_for_semiring(Semiring::LogProb, kModel, 1, false);

  // at throws if the channel is not registered, which fails the test.
  const ChannelSender& registered(const std::string& name) {
    return runtime_.channel_manager.channel_map.at(name);
  }
};

TEST_F(CompileWriterLookup, SendersOfProbabilityAndBooleanSourcesAreTheRegisteredOnes) {
  auto rain = writer_for_source(runtime_, "rain");
  ASSERT_TRUE(rain.ok());
  // Two sources carry the atom rain: the first, on /rain, is served.
  const auto* probability = std::get_if<ProbabilityWriterValue>(&rain.value());
  ASSERT_NE(probability, nullptr);
  // same_channel checks that the sender serves the very channel in the map, not just one with the
  // same name.
  EXPECT_TRUE(ChannelProbe::same_channel(probability->sender, registered("/rain")));

  auto door = writer_for_source(runtime_, "door");
  ASSERT_TRUE(door.ok());
  const auto* boolean = std::get_if<BooleanWriterValue>(&door.value());
  ASSERT_NE(boolean, nullptr);
  EXPECT_TRUE(ChannelProbe::same_channel(boolean->sender, registered("/door")));
}

TEST_F(CompileWriterLookup, NumericSourcesGetOneSinkPerRegisteredComparison) {
  auto temp = writer_for_source(runtime_, "temp");
  ASSERT_TRUE(temp.ok());
  const auto* number = std::get_if<NumberWriterValue>(&temp.value());
  ASSERT_NE(number, nullptr);
  // Sinks follow the order of the comparisons on the atom, 30 then 40, each with its threshold,
  // direction and channel.
  ASSERT_EQ(number->sinks.size(), 2u);
  EXPECT_EQ(number->sinks[0].threshold, 30.0);
  EXPECT_TRUE(number->sinks[0].greater);
  EXPECT_TRUE(ChannelProbe::same_channel(number->sinks[0].sender, registered("temp_gt_30")));
  EXPECT_EQ(number->sinks[1].threshold, 40.0);
  EXPECT_FALSE(number->sinks[1].greater);
  EXPECT_TRUE(ChannelProbe::same_channel(number->sinks[1].sender, registered("temp_lt_40")));

  auto wind = writer_for_source(runtime_, "wind");
  ASSERT_TRUE(wind.ok());
  const auto* density = std::get_if<DensityWriterValue>(&wind.value());
  ASSERT_NE(density, nullptr);
  ASSERT_EQ(density->sinks.size(), 1u);
  // The Density sink goes to the comparison channel wind_gt_20, in the same way as a Number sink.
  EXPECT_TRUE(ChannelProbe::same_channel(density->sinks[0].sender, registered("wind_gt_20")));

  // A comparison whose channel is no longer registered is left out.
  runtime_.channel_manager.channel_map.erase("temp_gt_30");
  // The lookup does not register a missing comparison channel again; it only leaves that
  // comparison out.
  auto fewer = writer_for_source(runtime_, "temp");
  const auto& sinks = std::get<NumberWriterValue>(fewer.value()).sinks;
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_EQ(sinks[0].threshold, 40.0);
  EXPECT_FALSE(runtime_.channel_manager.channel_map.contains("temp_gt_30"));
}

TEST_F(CompileWriterLookup, MissingTopicChannelIsRegisteredAgain) {
  // A missing topic channel is registered again by the lookup, and the writer's sender is the new
  // one.
  runtime_.channel_manager.channel_map.erase("/door");
  auto door = writer_for_source(runtime_, "door");
  ASSERT_TRUE(door.ok());
  ASSERT_TRUE(runtime_.channel_manager.channel_map.contains("/door"));
  EXPECT_TRUE(ChannelProbe::same_channel(std::get<BooleanWriterValue>(door.value()).sender,
                                         registered("/door")));
}

TEST_F(CompileWriterLookup, UnknownNamesAreNotFound) {
  struct Case {
    const char* name;
    const char* message;
  };
  // Names are matched exactly and by atom, so case differences, topics and the empty name all
  // fail.
  const Case cases[] = {
      {"snow", "Source 'snow' not found"},
      {"/rain", "Source '/rain' not found"},  // a topic is no atom
      {"Rain", "Source 'Rain' not found"},
      {"", "Source '' not found"},
  };
  for (const Case& c : cases) {
    auto result = writer_for_source(runtime_, c.name);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.refusal().kind, Refusal::Kind::Runtime) << c.name;
    EXPECT_EQ(result.refusal().message, c.message);
  }
}

// By channel: the topic names the source, whose atom then picks the writer;
// the second /rain2 source shares its atom with the first.
TEST_F(CompileWriterLookup, ByChannel) {
  // /rain2 belongs to the second rain source. Its atom rain selects the first source, so the
  // sender is the one on /rain.
  auto rain2 = writer_for_channel(runtime_, "/rain2");
  ASSERT_TRUE(rain2.ok());
  EXPECT_TRUE(ChannelProbe::same_channel(std::get<ProbabilityWriterValue>(rain2.value()).sender,
                                         registered("/rain")));
  auto temp = writer_for_channel(runtime_, "/temp");
  ASSERT_TRUE(temp.ok());
  EXPECT_EQ(std::get<NumberWriterValue>(temp.value()).sinks.size(), 2u);

  struct Case {
    const char* channel;
    bool categorical;
    const char* message;
  };
  // A categorical lookup refuses a topic owned only by a probability source.
  const Case cases[] = {
      {"rain", false, "No source with channel 'rain' found"},  // an atom is no topic
      {"/snow", false, "No source with channel '/snow' found"},
      {"/rain", true, "No categorical source with channel '/rain' found"},
  };
  for (const Case& c : cases) {
    Result<Writer> result = c.categorical ? categorical_writer_for_channel(runtime_, c.channel)
                                          : writer_for_channel(runtime_, c.channel);
    ASSERT_FALSE(result.ok()) << c.channel;
    EXPECT_EQ(result.refusal().kind, Refusal::Kind::Runtime) << c.channel;
    EXPECT_EQ(result.refusal().message, c.message);
  }
}

}  // namespace
}  // namespace tavix
