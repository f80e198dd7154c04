#include "channels/listeners.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "channels/guarded_thread.h"
#include "support/fatal_error.h"

namespace tavix {
namespace {

Vector one_minus(const Vector& values) {
  Vector result(values.size());
  double* out = result.mutable_data();
  for (size_t i = 0; i < values.size(); ++i) out[i] = 1.0 - values[i];
  return result;
}

// Tells, once per channel, that its messages do not fit the leaves they feed
// (a width the leaf cannot take, an empty vector under ProbGradient): the
// listener skips such messages, and a sender that sends them all along would
// otherwise flood standard error. A refused index is not told: a read
// listener may wait for its leaf to be added.
class SkipReport {
 public:
  explicit SkipReport(std::string channel) : channel_(std::move(channel)) {}

  void note(const Status& status) {
    if (status.ok() || told_ || status.refusal().kind != Refusal::Kind::Value) return;
    told_ = true;
    write_stderr(fmt::format("tavix: skipping messages on channel '{}' that its leaves refuse: {}\n",
                             channel_, status.refusal().message));
  }

 private:
  std::string channel_;
  bool told_ = false;
};

// The first refusal of kind Value among a batch of messages: the report is
// written once the circuit lock is let go, and tells only the first one.
struct FirstRefusal {
  Status status;

  void note(Status next) {
    if (status.ok() && !next.ok() && next.refusal().kind == Refusal::Kind::Value) {
      status = std::move(next);
    }
  }
};

// Starts `body(state, channel)` on a named thread; the channel's sender is
// registered under `channel` only once the thread runs, so a failed start
// leaves the map as it was. The running thread goes into its handle before
// anything else can throw; a handle dropped by an exception only detaches it.
template <typename State, typename Body>
Result<ListenerHandle> start_listener(ChannelMap& channel_map, std::string_view kind,
                                      std::string_view channel, ChannelSender sender,
                                      State state, Body body) {
  std::string key(channel);
  std::string name(channel);
  Result<GuardedThread> thread = spawn_guarded_thread(
      std::string(kind) + " " + name,
      [state = std::move(state), body, channel = name]() mutable {
        body(std::move(state), std::move(channel));
      });
  if (!thread) return thread.refusal();
  ListenerHandle handle(std::move(name), std::move(thread).value());
  channel_map.insert_or_assign(std::move(key), std::move(sender));
  return handle;
}

}  // namespace

namespace {

// How long a listener that has applied its batch watches its channel for the
// next message before it sleeps. A writer that sends at short intervals then
// finds it awake, and the message skips the wake-up (a system call for the
// writer, a trip through the scheduler and out of an idle state for the
// listener) that costs more than the rest of the path. An idle listener
// sleeps after this and uses no processor time.
constexpr std::chrono::microseconds kSpinForNextMessage{20};

// The loop every listener runs: it takes all that is pending on its channel
// and applies it in order under one hold of the circuit lock, each message
// through `apply(circuit, message)`, then reports refused messages outside
// the lock. The receiver is a local here and so ends before the caller's
// state: the channel closes before the circuit is let go, so whoever sees the
// circuit released finds the channel closed.
template <typename State, typename Apply>
void listen(State& state, std::string channel, Apply apply) {
  ChannelReceiver receiver = std::move(state.receiver);
  SkipReport skips(std::move(channel));
  std::vector<ChannelMessage> batch;
  while (receiver.recv_all(batch, kSpinForNextMessage)) {
    FirstRefusal refused;
    {
      auto circuit = state.shared_circuit->lock();
      for (const ChannelMessage& message : batch) refused.note(apply(*circuit, message));
    }
    skips.note(refused.status);
  }
}

}  // namespace

void listen_pair(Semiring semiring, PairListenerState state, std::string channel) {
  listen(state, std::move(channel), [&](ReactiveCircuit& circuit, const ChannelMessage& message) {
    // A refused update changes nothing; the rest of the message is skipped.
    Status status =
        circuit.update_leaf(semiring, state.value_leaf, message.values, message.timestamp);
    if (!status.ok()) return status;
    return circuit.update_leaf(semiring, state.complement_leaf, one_minus(message.values),
                               message.timestamp);
  });
}

void listen_read(Semiring semiring, ReadListenerState state, std::string channel) {
  listen(state, std::move(channel), [&](ReactiveCircuit& circuit, const ChannelMessage& message) {
    // An index that names no leaf (yet) is refused without change: skip it.
    return state.invert ? circuit.update_leaf(semiring, state.receiver_idx,
                                              one_minus(message.values), message.timestamp)
                        : circuit.update_leaf(semiring, state.receiver_idx, message.values,
                                              message.timestamp);
  });
}

void listen_categorical(Semiring semiring, CategoricalListenerState state, std::string channel) {
  const size_t width = state.value_size;
  listen(state, std::move(channel), [&](ReactiveCircuit& circuit, const ChannelMessage& message) {
    const Vector& values = message.values;
    Status status;
    for (size_t d = 0; d < state.category_leaves.size(); ++d) {
      const size_t end = (d + 1) * width;
      if (end > values.size()) break;
      Vector slice(values.span().subspan(d * width, width));
      status = circuit.update_leaf(semiring, state.category_leaves[d], slice, message.timestamp);
      if (!status) break;
    }
    return status;
  });
}

Status spawn_pair_listener(Semiring semiring, ChannelManager& manager, uint32_t value_leaf,
                           uint32_t complement_leaf, std::string_view channel_name) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  PairListenerState state{std::move(receiver), manager.shared_circuit, value_leaf,
                          complement_leaf};
  Result<ListenerHandle> handle = start_listener(
      manager.channel_map, "listen_pair", channel_name, std::move(sender), std::move(state),
      [semiring](PairListenerState s, std::string c) {
        listen_pair(semiring, std::move(s), std::move(c));
      });
  if (!handle) return handle.refusal();
  manager.pair_listeners.push_back(std::move(handle).value());
  return {};
}

Status spawn_read_listener(Semiring semiring, ChannelManager& manager, uint32_t receiver_idx,
                           std::string_view channel, bool invert) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  ReadListenerState state{std::move(receiver), manager.shared_circuit, receiver_idx, invert};
  Result<ListenerHandle> handle = start_listener(
      manager.channel_map, "listen_read", channel, std::move(sender), std::move(state),
      [semiring](ReadListenerState s, std::string c) {
        listen_read(semiring, std::move(s), std::move(c));
      });
  if (!handle) return handle.refusal();
  manager.read_listeners.push_back(std::move(handle).value());
  return {};
}

Result<ListenerHandle> start_categorical_listener(Semiring semiring,
                                                  CategoricalListenerState state,
                                                  std::string_view channel_name) {
  std::string name(channel_name);
  Result<GuardedThread> thread = spawn_guarded_thread(
      "listen_categorical " + name,
      [semiring, state = std::move(state), channel = name]() mutable {
        listen_categorical(semiring, std::move(state), std::move(channel));
      });
  if (!thread) return thread.refusal();
  return ListenerHandle(std::move(name), std::move(thread).value());
}

}  // namespace tavix
