/*
 * Creates the circuit leaves of a compile's sources and starts the listener threads that feed
 * them. add_source_leaves walks runtime.sources: probability and boolean sources get one leaf pair
 * on their topic, while number and density sources get one pair per distinct comparison found by
 * comparisons_on, recorded in comparison_channels. add_categorical_leaves gives each category a
 * leaf and hands them, a receiver for the topic and the shared circuit to one categorical listener
 * kept by the manager. All leaves go into the circuit held by runtime.channel_manager, and a
 * listener that cannot start is fatal.
 */
#include "language/source_leaves.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channels/listeners.h"
#include "channels/manager.h"
#include "language/leaf_registration.h"
#include "support/fatal_error.h"
#include "support/text_map.h"

namespace tavix {
namespace {

// The distinct comparisons that the rules make on one numeric source atom,
// in rule order and body order; a comparison with variables counts in its
// ground form for that atom.
std::vector<ComparisonRecord> comparisons_on(const std::vector<RuleRecord>& rules,
                                             const std::string& atom) {
  std::vector<ComparisonRecord> taken;
  // Duplicates are found by generated name across all rules, so a comparison written in several
  // rules yields one leaf, placed where it is first met.
  TextSet seen_names;
  for (const RuleRecord& rule : rules) {
    for (const ComparisonRecord& comparison : rule.comparisons) {
      std::optional<ComparisonRecord> ground;
      if (comparison.has_variables) {
        // An instantiation that gives nothing for this atom is skipped below.
        ground = comparison_instantiate(comparison, atom);
      } else if (comparison.comp_atom == atom) {
        ground = comparison;
      }
      if (!ground) continue;
      if (!seen_names.insert(ground->name).second) continue;
      taken.push_back(std::move(*ground));
    }
  }
  return taken;
}

void add_pair_with_listener(Semiring semiring, TavixRuntime& runtime, const std::string& name,
                            size_t width, const std::string& channel_name) {
  ChannelManager& manager = runtime.channel_manager;
  uint32_t value = register_leaf(manager.shared_circuit, semiring, name, leaf_start_vector(width, 0.0));
  uint32_t complement =
      register_leaf(manager.shared_circuit, semiring, "-" + name, leaf_start_vector(width, 1.0));
  // The compile has no ordinary error: a thread that cannot start is fatal.
  Status started = spawn_pair_listener(semiring, manager, value, complement, channel_name);
  if (!started) fatal(started.refusal().message);
}

}  // namespace

void add_source_leaves(Semiring semiring, TavixRuntime& runtime) {
  for (const SourceRecord& source : runtime.sources) {
    switch (source.data_type) {
      case DataType::Probability:
      case DataType::Boolean:
        add_pair_with_listener(semiring, runtime, source.atom, runtime.value_size, source.topic);
        break;
      case DataType::Number:
      case DataType::Density: {
        std::vector<ComparisonChannel> channels;
        for (const ComparisonRecord& comparison : comparisons_on(runtime.rules, source.atom)) {
          // The comparison's generated atom names both the leaf pair and the channel its listener
          // reads.
          add_pair_with_listener(semiring, runtime, comparison.name,
                                 comparison_start_width(semiring, runtime.value_size),
                                 comparison.name);
          // Holds the threshold, whether the operator is '>', and the channel name.
          channels.push_back({comparison.threshold, comparison.op == '>', comparison.name});
        }
        // Written even when channels is empty, so every numeric source atom has a key; a later
        // source with the same atom replaces the list.
        runtime.comparison_channels.insert_or_assign(source.atom, std::move(channels));
        break;
      }
      case DataType::Categorical:
        // sort_statement puts categorical sources in categorical_sources, so runtime.sources
        // should never carry this type.
        fatal("internal error: entered unreachable code");
    }
  }
}

void add_categorical_leaves(Semiring semiring, TavixRuntime& runtime) {
  ChannelManager& manager = runtime.channel_manager;
  for (const CategoricalSourceRecord& source : runtime.categorical_sources) {
    std::vector<uint32_t> category_leaves;
    category_leaves.reserve(source.categories.size());
    for (const std::string& category : source.categories) {
      category_leaves.push_back(register_leaf(manager.shared_circuit, semiring, category,
                                              leaf_start_vector(runtime.value_size, 0.0)));
    }
    ChannelReceiver receiver = register_channel(manager.channel_map, source.topic);
    // The lock guard is a temporary, released at the end of this statement, before the listener is
    // started.
    size_t width = manager.shared_circuit->lock()->value_size();
    CategoricalListenerState state{std::move(receiver), std::move(category_leaves),
                                   manager.shared_circuit, static_cast<uint32_t>(width)};
    Result<ListenerHandle> handle =
        start_categorical_listener(semiring, std::move(state), source.topic);
    if (!handle) fatal(handle.refusal().message);
    // The manager owns the handle, so the thread lives on after this loop.
    manager.categorical_listeners.push_back(std::move(handle).value());
  }
}

}  // namespace tavix
