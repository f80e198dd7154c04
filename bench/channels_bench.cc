// Channel throughput and latency: messages from writers through channels and
// read listeners into leaves of one circuit. Prints figures and ratios
// measured side by side in one run; the machine is shared, so compare the
// ratios, not the absolute numbers, between runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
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
// listener on its own channel "/in<i>".
ChannelManager make_fed_circuit(int channels) {
  ChannelManager manager(make_shared_circuit(ReactiveCircuit::create(1)));
  for (int i = 0; i < channels; ++i) {
    std::string name = "in" + std::to_string(i);
    if (!manager_add_leaf(manager.shared_circuit, Semiring::Fuzzy, name, Vector{0.5}).ok() ||
        !spawn_read_listener(Semiring::Fuzzy, manager, static_cast<uint32_t>(i), "/" + name, false)
             .ok()) {
      std::fprintf(stderr, "set-up failed\n");
      std::exit(1);
    }
  }
  return manager;
}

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

// Time from a send until the listener has stored the value in its leaf.
Latency latency(int samples) {
  ChannelManager manager = make_fed_circuit(1);
  ChannelSender sender = manager_sender_for_channel(manager.channel_map, "/in0");
  std::vector<double> micros;
  micros.reserve(samples);
  for (int i = 0; i < samples; ++i) {
    double value = (i % 2 == 0) ? 0.2 : 0.8;
    Clock::time_point start = Clock::now();
    writer_send(sender, Vector{value}, i * 0.001);
    for (;;) {
      auto circuit = manager.shared_circuit->lock();
      if (circuit->leafs()[0].value[0] == value) break;
    }
    micros.push_back(seconds_since(start) * 1e6);
  }
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

}  // namespace
}  // namespace tavix

int main() {
  constexpr int kPerWriter = 400'000;
  double one = tavix::throughput(1, kPerWriter);
  double eight = tavix::throughput(8, kPerWriter);
  double bare_one = tavix::channel_only(1, kPerWriter);
  double bare_eight = tavix::channel_only(8, kPerWriter);
  tavix::Latency lat = tavix::latency(20'000);
  std::printf("channel -> read listener -> leaf (Fuzzy, value_size 1)\n");
  std::printf("  1 writer,  1 channel : %12.0f messages/s\n", one);
  std::printf("  8 writers, 8 channels: %12.0f messages/s in total\n", eight);
  std::printf("  scaling (8 / 1)      : %12.2f x (all listeners share one circuit lock)\n",
              eight / one);
  std::printf("channels alone, drained by a counting thread\n");
  std::printf("  1 writer,  1 channel : %12.0f messages/s\n", bare_one);
  std::printf("  8 writers, 8 channels: %12.0f messages/s in total\n", bare_eight);
  std::printf("  scaling (8 / 1)      : %12.2f x\n", bare_eight / bare_one);
  std::printf("into a leaf / bare channel, 1 writer: %.2f\n", one / bare_one);
  std::printf("latency, 1 writer, one message in flight\n");
  std::printf("  send -> leaf stored  : median %.1f us, 99th percentile %.1f us (ratio %.1f)\n",
              lat.median_us, lat.p99_us, lat.p99_us / lat.median_us);
  return 0;
}
