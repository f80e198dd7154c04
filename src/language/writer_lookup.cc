/*
 * Builds the writer for a source of a compiled runtime. It scans the runtime's source lists in
 * program order and takes senders from the channel manager's map. Probability, Boolean and
 * categorical writers hold a sender for the source's topic. Number and Density writers hold
 * comparison sinks, one per threshold channel that has a sender. A lookup by channel first
 * resolves to an atom and then reuses the lookup by atom.
 */
#include "language/writer_lookup.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "channels/manager.h"
#include "support/fatal_error.h"

namespace tavix {
namespace {

// An atom with no comparison list gives no sinks. A comparison whose name has no sender in the map
// is skipped, so a writer may hold fewer sinks than its list has entries.
std::vector<ComparisonSink> comparison_sinks(const TavixRuntime& runtime, std::string_view atom) {
  std::vector<ComparisonSink> sinks;
  auto entry = runtime.comparison_channels.find(atom);
  if (entry == runtime.comparison_channels.end()) return sinks;
  const ChannelMap& channel_map = runtime.channel_manager.channel_map;
  for (const ComparisonChannel& comparison : entry->second) {
    auto sender = channel_map.find(comparison.name);
    if (sender == channel_map.end()) continue;
    sinks.push_back({comparison.threshold, comparison.greater, sender->second});
  }
  return sinks;
}

}  // namespace

Result<Writer> writer_for_source(TavixRuntime& runtime, std::string_view name) {
  for (const SourceRecord& source : runtime.sources) {
    if (source.atom != name) continue;
    ChannelMap& channel_map = runtime.channel_manager.channel_map;
    switch (source.data_type) {
      case DataType::Probability:
        return Writer(ProbabilityWriterValue{manager_sender_for_channel(channel_map, source.topic)});
      case DataType::Boolean:
        return Writer(BooleanWriterValue{manager_sender_for_channel(channel_map, source.topic)});
      case DataType::Number:
        return Writer(NumberWriterValue{comparison_sinks(runtime, name)});
      case DataType::Density:
        return Writer(DensityWriterValue{comparison_sinks(runtime, name)});
      case DataType::Categorical:
        // A categorical entry in `sources` falls through to the fatal error below. Categorical
        // writers come only from categorical_writer_for_channel.
        break;
    }
    fatal("internal error: entered unreachable code");
  }
  return Refusal::runtime(fmt::format("Source '{}' not found", name));
}

Result<Writer> writer_for_channel(TavixRuntime& runtime, std::string_view channel) {
  for (const SourceRecord& source : runtime.sources) {
    if (source.topic != channel) continue;
    // The lookup by atom finds the first source of that atom, which may be
    // an earlier one than this source.
    const std::string atom = source.atom;
    return writer_for_source(runtime, atom);
  }
  return Refusal::runtime(fmt::format("No source with channel '{}' found", channel));
}

Result<Writer> categorical_writer_for_channel(TavixRuntime& runtime, std::string_view channel) {
  for (const CategoricalSourceRecord& source : runtime.categorical_sources) {
    if (source.topic != channel) continue;
    ChannelManager& manager = runtime.channel_manager;
    // The circuit lock is held only while value_size is read. The sender lookup that follows runs
    // without it.
    const size_t value_size = manager.shared_circuit->lock()->value_size();
    return Writer(CategoricalWriterValue{manager_sender_for_channel(manager.channel_map, channel),
                                         source.categories.size(), value_size});
  }
  return Refusal::runtime(fmt::format("No categorical source with channel '{}' found", channel));
}

}  // namespace tavix
