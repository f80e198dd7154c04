// Channel throughput and latency: messages from writers through channels and
// read listeners into leaves of one circuit, beside the previous path (a
// listener taking the circuit lock once per message from a channel that wakes
// it at every send), kept here only to compare against. Prints figures and
// ratios measured side by side in one run; the machine is shared, so compare
// the ratios, not the absolute numbers, between runs.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channels/listeners.h"
#include "channels/manager.h"
#include "channels/writers.h"
#include "circuit/reactive.h"

namespace tavix {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A manager over a Fuzzy circuit with `channels` leaves, each fed by a read
// listener on its own channel "/in<i>" unless `listeners` is false.
ChannelManager make_fed_circuit(int channels, bool listeners = true) {
  ChannelManager manager(make_shared_circuit(ReactiveCircuit::create(1)));
  for (int i = 0; i < channels; ++i) {
    std::string name = "in" + std::to_string(i);
    if (!manager_add_leaf(manager.shared_circuit, Semiring::Fuzzy, name, Vector{0.5}).ok() ||
        (listeners && !spawn_read_listener(Semiring::Fuzzy, manager, static_cast<uint32_t>(i),
                                           "/" + name, false)
                           .ok())) {
      std::fprintf(stderr, "set-up failed\n");
      std::exit(1);
    }
  }
  return manager;
}

// The previous path: a deque that wakes its receiver at every send, and a
// listener that takes the circuit lock once per message.
namespace previous {

struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<ChannelMessage> queue;
  bool closed = false;

  void send(ChannelMessage message) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      queue.push_back(std::move(message));
    }
    ready.notify_one();
  }
  void close() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      closed = true;
    }
    ready.notify_all();
  }
  std::optional<ChannelMessage> recv() {
    std::unique_lock<std::mutex> hold(mutex);
    ready.wait(hold, [this] { return !queue.empty() || closed; });
    if (queue.empty()) return std::nullopt;
    std::optional<ChannelMessage> message(std::move(queue.front()));
    queue.pop_front();
    return message;
  }
};

void listen(Channel& channel, SharedCircuit circuit, uint32_t leaf) {
  while (std::optional<ChannelMessage> message = channel.recv()) {
    auto c = circuit->lock();
    (void)c->update_leaf(Semiring::Fuzzy, leaf, message->values, message->timestamp);
  }
}

double throughput(int writers, int per_writer) {
  ChannelManager manager = make_fed_circuit(writers, false);
  std::vector<std::unique_ptr<Channel>> channels;
  for (int i = 0; i < writers; ++i) channels.push_back(std::make_unique<Channel>());
  Clock::time_point start = Clock::now();
  std::vector<std::thread> listeners;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    listeners.emplace_back([&, w] { listen(*channels[w], manager.shared_circuit, w); });
    threads.emplace_back([&channel = *channels[w], per_writer] {
      for (int i = 0; i < per_writer; ++i) {
        channel.send(ChannelMessage{Vector{(i % 2 == 0) ? 0.2 : 0.8}, i * 0.001});
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& c : channels) c->close();
  for (auto& t : listeners) t.join();
  return writers * static_cast<double>(per_writer) / seconds_since(start);
}

}  // namespace previous

// Messages per second from `writers` threads, each sending `per_writer`
// messages on its own channel, until every listener has stored the last one.
double throughput(int writers, int per_writer) {
  ChannelManager manager = make_fed_circuit(writers);
  std::vector<ChannelSender> senders;
  for (int i = 0; i < writers; ++i) {
    senders.push_back(manager_sender_for_channel(manager.channel_map, "/in" + std::to_string(i)));
  }
  // Dropping the map's entries leaves the writers' senders as the only ones:
  // each listener ends once its writer is done and its queue drained.
  manager.channel_map.clear();
  SharedCircuit circuit = manager.shared_circuit;
  Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([sender = std::move(senders[w]), per_writer] {
      for (int i = 0; i < per_writer; ++i) {
        // Alternate so that every message changes the leaf.
        writer_send(sender, Vector{(i % 2 == 0) ? 0.2 : 0.8}, i * 0.001);
      }
    });
  }
  senders.clear();
  for (auto& t : threads) t.join();
  // The manager's and this function's references remain once listeners end.
  while (circuit.use_count() > 2) std::this_thread::sleep_for(std::chrono::microseconds(50));
  double elapsed = seconds_since(start);
  return writers * static_cast<double>(per_writer) / elapsed;
}

// The same traffic on bare channels, each drained by a thread that only
// counts: the cost of the channels without the circuit lock.
double channel_only(int writers, int per_writer) {
  Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    auto [sender, receiver] = make_channel<ChannelMessage>();
    threads.emplace_back([r = std::move(receiver)]() mutable {
      size_t count = 0;
      while (r.recv()) ++count;
      if (count == 0) std::fprintf(stderr, "nothing received\n");
    });
    threads.emplace_back([s = std::move(sender), per_writer] {
      for (int i = 0; i < per_writer; ++i) writer_send(s, Vector{(i % 2 == 0) ? 0.2 : 0.8}, i * 0.001);
    });
  }
  for (auto& t : threads) t.join();
  return writers * static_cast<double>(per_writer) / seconds_since(start);
}

struct Latency {
  double median_us;
  double p99_us;
};

// Time from a send until the listener has stored the value in its leaf, on
// the current path or the previous one.
Latency latency(int samples, bool use_previous) {
  ChannelManager manager = make_fed_circuit(1, !use_previous);
  std::optional<ChannelSender> sender;
  previous::Channel old_channel;
  std::thread old_listener;
  if (use_previous) {
    old_listener = std::thread([&] { previous::listen(old_channel, manager.shared_circuit, 0); });
  } else {
    sender = manager_sender_for_channel(manager.channel_map, "/in0");
  }
  std::vector<double> micros;
  micros.reserve(samples);
  for (int i = 0; i < samples; ++i) {
    double value = (i % 2 == 0) ? 0.2 : 0.8;
    Clock::time_point start = Clock::now();
    if (use_previous) {
      old_channel.send(ChannelMessage{Vector{value}, i * 0.001});
    } else {
      writer_send(*sender, Vector{value}, i * 0.001);
    }
    for (;;) {
      auto circuit = manager.shared_circuit->lock();
      if (circuit->leafs()[0].value[0] == value) break;
    }
    micros.push_back(seconds_since(start) * 1e6);
  }
  if (use_previous) {
    old_channel.close();
    old_listener.join();
  }
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

}  // namespace
}  // namespace tavix

int main() {
  constexpr int kPerWriter = 400'000;
  constexpr int kSamples = 20'000;
  // Each path twice, interleaved, so that a burst of load elsewhere on the
  // machine does not fall on one path only; the better round of each counts.
  double one = 0, old_one = 0, eight = 0, old_eight = 0;
  tavix::Latency lat{1e300, 1e300}, old_lat{1e300, 1e300};
  for (int round = 0; round < 2; ++round) {
    one = std::max(one, tavix::throughput(1, kPerWriter));
    old_one = std::max(old_one, tavix::previous::throughput(1, kPerWriter));
    eight = std::max(eight, tavix::throughput(8, kPerWriter));
    old_eight = std::max(old_eight, tavix::previous::throughput(8, kPerWriter));
    tavix::Latency l = tavix::latency(kSamples, false);
    tavix::Latency o = tavix::latency(kSamples, true);
    if (l.median_us < lat.median_us) lat = l;
    if (o.median_us < old_lat.median_us) old_lat = o;
  }
  double bare_one = tavix::channel_only(1, kPerWriter);
  double bare_eight = tavix::channel_only(8, kPerWriter);
  std::printf("channel -> read listener -> leaf (Fuzzy, value_size 1)\n");
  std::printf("                          %14s %14s %8s\n", "batched", "previous", "ratio");
  std::printf("  1 writer,  1 channel : %14.0f %14.0f %7.2fx messages/s\n", one, old_one,
              one / old_one);
  std::printf("  8 writers, 8 channels: %14.0f %14.0f %7.2fx messages/s in total\n", eight,
              old_eight, eight / old_eight);
  std::printf("  scaling (8 / 1)      : %14.2f %14.2f          (all listeners share one lock)\n",
              eight / one, old_eight / old_one);
  std::printf("channels alone, drained by a counting thread\n");
  std::printf("  1 writer,  1 channel : %12.0f messages/s\n", bare_one);
  std::printf("  8 writers, 8 channels: %12.0f messages/s in total\n", bare_eight);
  std::printf("  scaling (8 / 1)      : %12.2f x\n", bare_eight / bare_one);
  std::printf("into a leaf / bare channel, 1 writer: %.2f\n", one / bare_one);
  std::printf("latency, 1 writer, one message in flight (send -> leaf stored)\n");
  std::printf("  batched : median %.1f us, 99th percentile %.1f us\n", lat.median_us, lat.p99_us);
  std::printf("  previous: median %.1f us, 99th percentile %.1f us\n", old_lat.median_us,
              old_lat.p99_us);
  std::printf("  median ratio (batched / previous): %.2f\n", lat.median_us / old_lat.median_us);
  return 0;
}
