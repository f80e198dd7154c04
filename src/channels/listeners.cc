#include "channels/listeners.h"

#include <string>
#include <utility>

#include "channels/guarded_thread.h"

namespace tavix {
namespace {

Vector one_minus(const Vector& values) {
  Vector result(values.size());
  double* out = result.mutable_data();
  for (size_t i = 0; i < values.size(); ++i) out[i] = 1.0 - values[i];
  return result;
}

// Starts `body(state)` on a named thread; the channel's sender is registered
// under `channel` only once the thread runs, so a failed start leaves the map
// as it was. The running thread goes into its handle before anything else
// can throw: a joinable std::thread destroyed by an exception would end the
// process, while a handle only detaches it.
template <typename State, typename Body>
Result<ListenerHandle> start_listener(ChannelMap& channel_map, std::string_view kind,
                                      std::string_view channel, ChannelSender sender,
                                      State state, Body body) {
  std::string key(channel);
  std::string name(channel);
  Result<std::thread> thread = spawn_guarded_thread(
      std::string(kind) + " " + name,
      [state = std::move(state), body]() mutable { body(std::move(state)); });
  if (!thread) return thread.refusal();
  ListenerHandle handle(std::move(name), std::move(thread).value());
  channel_map.insert_or_assign(std::move(key), std::move(sender));
  return handle;
}

}  // namespace

void listen_pair(Semiring semiring, PairListenerState state) {
  while (std::optional<ChannelMessage> message = state.receiver.recv()) {
    Vector complement = one_minus(message->values);
    auto circuit = state.shared_circuit->lock();
    // A refused update changes nothing; the rest of the message is skipped.
    Status status = circuit->update_leaf(semiring, state.value_leaf, message->values,
                                         message->timestamp);
    if (status.ok()) {
      status = circuit->update_leaf(semiring, state.complement_leaf, complement,
                                    message->timestamp);
    }
  }
}

void listen_read(Semiring semiring, ReadListenerState state) {
  while (std::optional<ChannelMessage> message = state.receiver.recv()) {
    Vector values = state.invert ? one_minus(message->values) : std::move(message->values);
    auto circuit = state.shared_circuit->lock();
    // An index that names no leaf (yet) is refused without change: skip it.
    (void)circuit->update_leaf(semiring, state.receiver_idx, values, message->timestamp);
  }
}

void listen_categorical(Semiring semiring, CategoricalListenerState state) {
  const size_t width = state.value_size;
  while (std::optional<ChannelMessage> message = state.receiver.recv()) {
    const Vector& values = message->values;
    auto circuit = state.shared_circuit->lock();
    for (size_t d = 0; d < state.category_leaves.size(); ++d) {
      size_t end = (d + 1) * width;
      if (end > values.size()) break;
      Vector slice(values.span().subspan(d * width, width));
      if (!circuit->update_leaf(semiring, state.category_leaves[d], slice, message->timestamp)) {
        break;
      }
    }
  }
}

void spawn_pair_listener(Semiring semiring, ChannelManager& manager, uint32_t value_leaf,
                         uint32_t complement_leaf, std::string_view channel_name) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  PairListenerState state{std::move(receiver), manager.shared_circuit, value_leaf,
                          complement_leaf};
  Result<ListenerHandle> handle = start_listener(
      manager.channel_map, "listen_pair", channel_name, std::move(sender), std::move(state),
      [semiring](PairListenerState s) { listen_pair(semiring, std::move(s)); });
  if (!handle) fatal(handle.refusal().message);
  manager.pair_listeners.push_back(std::move(handle).value());
}

Status spawn_read_listener(Semiring semiring, ChannelManager& manager, uint32_t receiver_idx,
                           std::string_view channel, bool invert) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  ReadListenerState state{std::move(receiver), manager.shared_circuit, receiver_idx, invert};
  Result<ListenerHandle> handle = start_listener(
      manager.channel_map, "listen_read", channel, std::move(sender), std::move(state),
      [semiring](ReadListenerState s) { listen_read(semiring, std::move(s)); });
  if (!handle) return handle.refusal();
  manager.read_listeners.push_back(std::move(handle).value());
  return {};
}

ListenerHandle start_categorical_listener(Semiring semiring, CategoricalListenerState state,
                                          std::string_view channel_name) {
  std::string name(channel_name);
  Result<std::thread> thread = spawn_guarded_thread(
      "listen_categorical " + name,
      [semiring, state = std::move(state)]() mutable {
        listen_categorical(semiring, std::move(state));
      });
  if (!thread) fatal(thread.refusal().message);
  return ListenerHandle(std::move(name), std::move(thread).value());
}

}  // namespace tavix
