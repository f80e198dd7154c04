// Listener threads: each drains one channel and writes every message into
// leaves of the shared circuit. A listener takes everything queued on its
// channel at once and applies it in order under one hold of the circuit lock,
// each message exactly as if it came alone.
// A listener ends once its channel is closed (queue empty, no sender left) or
// when it meets a fatal error; a message whose leaf update is refused (a leaf
// index that names no leaf yet, an empty vector under ProbGradient) is
// skipped and the listener goes on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "channels/ipc.h"
#include "channels/manager.h"
#include "circuit/reactive.h"
#include "circuit/semiring.h"
#include "support/result.h"

namespace tavix {

// Feeds a value leaf with the values and its complement leaf with 1 - values.
struct PairListenerState {
  ChannelReceiver receiver;
  SharedCircuit shared_circuit;
  uint32_t value_leaf = 0;
  uint32_t complement_leaf = 0;
};

// Feeds one leaf chosen by index, with 1 - value when `invert` is set.
struct ReadListenerState {
  ChannelReceiver receiver;
  SharedCircuit shared_circuit;
  uint32_t receiver_idx = 0;
  bool invert = false;
};

// Feeds category d the entries d*value_size up to (d+1)*value_size of each
// message, for as many categories as the message holds whole slices of.
struct CategoricalListenerState {
  ChannelReceiver receiver;
  std::vector<uint32_t> category_leaves;
  SharedCircuit shared_circuit;
  uint32_t value_size = 0;
};

// Thread bodies: loop until the channel closes; a FatalError (a poisoned
// circuit lock, a fatal leaf update) ends them by propagating. A message that
// a leaf refuses for its values (Value) is skipped, and the first such
// message is reported on standard error with the name of `channel`; a refused
// leaf index is skipped silently.
void listen_pair(Semiring semiring, PairListenerState state, std::string channel);
void listen_read(Semiring semiring, ReadListenerState state, std::string channel);
void listen_categorical(Semiring semiring, CategoricalListenerState state, std::string channel);

// Registers a channel under `channel_name` (replacing and dropping a sender
// registered there) and starts a pair listener on it; its handle goes to
// pair_listeners. Refused (FailedStart, "failed to spawn thread") when the
// thread cannot start; the map and the lists are unchanged then.
Status spawn_pair_listener(Semiring semiring, ChannelManager& manager, uint32_t value_leaf,
                           uint32_t complement_leaf, std::string_view channel_name);

// The body of reading a channel into a leaf: registers a channel under
// `channel` and starts a read listener on it; its handle goes to
// read_listeners. receiver_idx is not checked here. The caller holds the lock
// of the state that owns the manager. A thread that cannot start is refused
// (FailedStart, "failed to spawn thread") with the map and lists as they were,
// so that no lock is poisoned by it.
Status spawn_read_listener(Semiring semiring, ChannelManager& manager, uint32_t receiver_idx,
                           std::string_view channel, bool invert);

// Starts a categorical listener on a state the caller built (its receiver from
// register_channel, its width read from the circuit) and returns its handle
// for categorical_listeners. Refused (FailedStart, "failed to spawn thread")
// when the thread cannot start.
Result<ListenerHandle> start_categorical_listener(Semiring semiring,
                                                  CategoricalListenerState state,
                                                  std::string_view channel_name);

}  // namespace tavix
