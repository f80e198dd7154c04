// Helpers shared by the channel tests: polling with a generous deadline (never
// a timing assertion) and small circuits to feed.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "channels/guarded_thread.h"
#include "channels/ipc.h"
#include "channels/manager.h"
#include "circuit/reactive.h"
#include "kalman_probe.h"
#include "support/vector.h"

namespace tavix::testing {

inline constexpr std::chrono::seconds kPatience{10};

// Polls pred until it holds or the deadline passes; returns the last answer.
template <typename Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline SharedCircuit make_circuit(size_t value_size) {
  return make_shared_circuit(ReactiveCircuit::create(value_size));
}

inline Vector stored_value(const SharedCircuit& circuit, uint32_t leaf) {
  auto guard = circuit->lock();
  return guard->leafs().at(leaf).value;
}

inline std::optional<double> last_change(const SharedCircuit& circuit, uint32_t leaf) {
  auto guard = circuit->lock();
  return KalmanFilterProbe::last_timestamp(guard->leafs().at(leaf).tracker);
}

// Every listener thread holds one reference to its circuit: once the count is
// back to the holders the test knows of, every listener has ended.
inline bool listeners_ended(const SharedCircuit& circuit, long known_holders) {
  return eventually([&] { return circuit.use_count() == known_holders; });
}

// The next message, waiting up to the deadline.
inline std::optional<ChannelMessage> next_message(ChannelReceiver& receiver) {
  return receiver.recv_until(std::chrono::steady_clock::now() + kPatience).message;
}

// Everything written to file descriptor 2, by any thread, while `body` runs.
// Reports are raw writes to the descriptor, so nothing needs flushing.
inline std::string capture_stderr(const std::function<void()>& body) {
  char path[] = "/tmp/tavix_stderr_XXXXXX";
  int file = mkstemp(path);
  int saved = dup(2);
  dup2(file, 2);
  struct Restore {
    int saved, file;
    const char* path;
    ~Restore() {
      dup2(saved, 2);
      close(saved);
      close(file);
      unlink(path);
    }
  } restore{saved, file, path};
  body();
  dup2(saved, 2);
  std::string text;
  lseek(file, 0, SEEK_SET);
  char buffer[4096];
  ssize_t got;
  while ((got = read(file, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

// Makes the next `count` thread starts fail for the test's scope, and takes
// back those left unused when it ends.
class FailingThreadStarts {
 public:
  explicit FailingThreadStarts(int count) { fail_thread_starts_for_testing(count); }
  ~FailingThreadStarts() { fail_thread_starts_for_testing(0); }
  FailingThreadStarts(const FailingThreadStarts&) = delete;
  FailingThreadStarts& operator=(const FailingThreadStarts&) = delete;
};

}  // namespace tavix::testing
