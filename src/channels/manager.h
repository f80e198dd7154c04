// The channel manager of a compiled model: the registry from channel names to
// senders, the shared circuit whose leaf list is the model's leaf registry,
// the handles of every listener thread and the list of timed writers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "channels/guarded_thread.h"
#include "channels/ipc.h"
#include "channels/timed_writer.h"
#include "circuit/reactive.h"
#include "circuit/semiring.h"
#include "support/result.h"
#include "support/text_map.h"
#include "support/vector.h"

namespace tavix {

// Channel name (compared byte for byte) -> the registered sender; at most one
// per name. The entry counts as a sender: a registered channel stays open.
using ChannelMap = TextMap<ChannelSender>;

// One started listener thread. Nothing joins it; dropping the handle detaches
// the thread, which runs on until its channel closes.
class ListenerHandle {
 public:
  ListenerHandle(std::string channel_name, GuardedThread thread_handle)
      : channel_name(std::move(channel_name)), thread_handle_(std::move(thread_handle)) {}

  std::string channel_name;  // the name the thread's channel was registered under

 private:
  GuardedThread thread_handle_;  // detaches the thread when dropped
};

// Has no lock of its own: the compile uses it from one thread; afterwards
// every access to the map and the lists happens under the lock of the state
// that owns it.
struct ChannelManager {
  explicit ChannelManager(SharedCircuit circuit) : shared_circuit(std::move(circuit)) {}
  ChannelManager(ChannelManager&&) noexcept = default;
  ChannelManager& operator=(ChannelManager&&) noexcept = default;
  // Stops and joins every timed writer (a failure is reported on standard
  // error, never thrown), then releases the circuit, the listener handles and
  // the channel map, in that order: each listener whose channel has no sender
  // left then drains its queue and ends.
  ~ChannelManager();

  SharedCircuit shared_circuit;
  std::vector<ListenerHandle> read_listeners;
  std::vector<ListenerHandle> pair_listeners;
  std::vector<ListenerHandle> categorical_listeners;
  std::vector<TimedWriter> timed_writers;  // in the order added
  ChannelMap channel_map;
};

// Registers a new leaf built from probabilities `value` (rate 0.0) in the
// circuit under its lock and returns its index, the number of leaves before.
// Refused (Value), with nothing registered, when the semiring cannot build a
// leaf from `value` (an empty vector under ProbGradient). A poisoned circuit
// lock is a fatal error.
Result<uint32_t> manager_add_leaf(const SharedCircuit& circuit, Semiring semiring,
                                  std::string_view name, const Vector& value);

// Every leaf's name, in index order, copied under the circuit lock.
std::vector<std::string> manager_leaf_names(const SharedCircuit& circuit);

// A clone of the sender registered under `name`. When there is none, a new
// channel is registered under the name with its receiver dropped at once, so
// everything sent on it is discarded.
ChannelSender manager_sender_for_channel(ChannelMap& channel_map, std::string_view name);

// Creates a channel, registers its sender under `name` (dropping a sender
// registered there before; clones of it keep the old channel alive) and
// returns the receiver.
ChannelReceiver register_channel(ChannelMap& channel_map, std::string_view name);

}  // namespace tavix
