/*
 * Holds the manager's teardown order and the helpers that add leaves to the shared circuit, list
 * leaf names and hand out or register channel senders in the channel map.
 */
#include "channels/manager.h"

#include "channels/guarded_thread.h"

namespace tavix {

ChannelManager::~ChannelManager() {
  // Writers are stopped and joined before anything else is released, so no writer thread is still
  // sending once the senders and circuit go.
  Status stopped = stop_timed_writers(timed_writers);
  if (!stopped) report_refusal(stopped.refusal());
  shared_circuit.reset();
  read_listeners.clear();
  pair_listeners.clear();
  categorical_listeners.clear();
  timed_writers.clear();
  channel_map.clear();
}

Result<uint32_t> manager_add_leaf(const SharedCircuit& circuit, Semiring semiring,
                                  std::string_view name, const Vector& value) {
  auto guard = circuit->lock();
  // The new index is the leaf count, read under the same lock as the push, so two adds never get
  // one index: with three leaves, the new one is 3.
  uint32_t index = static_cast<uint32_t>(guard->leafs().size());
  Result<Leaf> leaf = Leaf::from_probability(semiring, value, 0.0, std::string(name), index);
  if (!leaf) return leaf.refusal();
  return guard->push_leaf(std::move(leaf).value());
}

std::vector<std::string> manager_leaf_names(const SharedCircuit& circuit) {
  auto guard = circuit->lock();
  std::vector<std::string> names;
  names.reserve(guard->leafs().size());
  for (const Leaf& leaf : guard->leafs()) names.push_back(leaf.name);
  return names;
}

ChannelSender manager_sender_for_channel(ChannelMap& channel_map, std::string_view name) {
  auto found = channel_map.find(name);
  if (found != channel_map.end()) return found->second;
  // The receiver goes at the end of this scope: a channel nobody reads.
  auto [sender, receiver] = make_channel<ChannelMessage>();
  // The find just missed, so emplace inserts; the caller gets a copy while the map keeps its own
  // sender.
  auto stored = channel_map.emplace(std::string(name), std::move(sender)).first;
  return stored->second;
}

ChannelReceiver register_channel(ChannelMap& channel_map, std::string_view name) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  channel_map.insert_or_assign(std::string(name), std::move(sender));
  return std::move(receiver);
}

}  // namespace tavix
