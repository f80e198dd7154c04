// What a compile produces: the parsed model, the comparison channels of its
// numeric sources, its parameter groups and the channel manager that holds
// the shared circuit, the channels and the listener threads.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "channels/manager.h"
#include "language/concepts.h"
#include "support/text_map.h"

namespace tavix {

// Move-only (the manager owns threads and senders). Only the lock of the
// state that owns a runtime guards it; the circuit inside the manager has its
// own lock, always taken after that one. Dropping the runtime drops every
// sender of its channel map, so each listener thread ends once no writer of
// its channel is left.
struct TavixRuntime {
  explicit TavixRuntime(ChannelManager manager) : channel_manager(std::move(manager)) {}
  TavixRuntime(TavixRuntime&&) noexcept = default;
  TavixRuntime& operator=(TavixRuntime&&) noexcept = default;
  TavixRuntime(const TavixRuntime&) = delete;
  TavixRuntime& operator=(const TavixRuntime&) = delete;

  // Source atom of every Number or Density source -> its distinct
  // comparisons, in the order their leaves were created (possibly none).
  TextMap<std::vector<ComparisonChannel>> comparison_channels;
  // Group key "<head predicate>#<rule counter>" -> the cause atoms sharing
  // one rule probability, in the order added.
  TextMap<std::vector<std::string>> parameter_groups;
  ChannelManager channel_manager;
  // The batch width the compile's leaf steps use; under ProbGradient, after a
  // compile with a target, the number of leaves plus one.
  size_t value_size = 1;
  std::vector<RuleRecord> rules;                             // program order
  std::vector<SourceRecord> sources;                         // program order, never Categorical
  std::vector<CategoricalSourceRecord> categorical_sources;  // program order
  std::vector<SourceRecord> target_records;                  // program order; only the first is compiled
};

}  // namespace tavix
