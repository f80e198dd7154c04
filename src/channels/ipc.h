// In-process channels: an unbounded first-in-first-out queue with any number
// of senders and exactly one receiver. Input signals travel on them from
// writers to the listener threads that feed the leaves, and a timed writer's
// stop request travels on one to its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "support/spin_wait.h"
#include "support/vector.h"

namespace tavix {

// One sample on a channel: the values in plain probability form (never in a
// semiring's stored form) and seconds since the UNIX epoch, with fraction.
struct ChannelMessage {
  Vector values;
  double timestamp = 0.0;
};

// What a wait with a deadline ended with.
enum class RecvStatus { Received, Closed, TimedOut };

template <typename T>
struct TimedRecv {
  RecvStatus status;
  std::optional<T> message;  // present exactly when status is Received
};

namespace ipc_detail {

// Every hold of a channel's mutex is short (an append, a swap of buffers, a
// count), so a thread finding it held tries again for a moment before it
// sleeps: sleeping would cost it a system call, and the holder another to
// wake it.
inline constexpr std::chrono::microseconds kMutexSpin{5};

// Receivers spinning at this moment, in the whole process. At most half the
// processors spin at once (none on a single processor, where a spinner only
// keeps the sender from running): with many channels the rest sleep at once,
// so spinning never crowds out the threads that send.
inline std::atomic<unsigned> spinning_receivers{0};
inline const unsigned kMostSpinningReceivers = std::thread::hardware_concurrency() / 2;

// The storage both ends share. `senders` counts live sender handles; the
// receiver reports the channel closed once the queue is empty and it is 0.
// The queue is queue[head..]; entries before head were taken already. It is
// a vector, not a deque, so that taking everything swaps buffers with the
// receiver, and a sender appends into capacity kept from earlier rounds
// instead of allocating. `receiver_waiting` is set while the receiver sleeps
// on `ready`: only then does a sender need to wake it. `pending` tells,
// without the mutex, whether a wait would end now (something is queued or no
// sender is left): a receiver spinning before it sleeps watches it. Whoever
// changes the queue or the sender count refreshes it under the mutex.
template <typename T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<T> queue;
  size_t head = 0;
  size_t senders = 1;
  bool receiver_alive = true;
  bool receiver_waiting = false;
  std::atomic<bool> pending{false};

  bool empty() const { return head == queue.size(); }
  bool wait_would_end() const { return !empty() || senders == 0; }
  void refresh_pending() { pending.store(wait_would_end(), std::memory_order_release); }
};

}  // namespace ipc_detail

template <typename T>
class BasicSender;
template <typename T>
class BasicReceiver;

template <typename T>
std::pair<BasicSender<T>, BasicReceiver<T>> make_channel();

// A sending end. Copying a sender clones it: one more sender of the same
// channel. Any sender may be used from any thread without a further lock.
// A moved-from sender belongs to no channel and discards what it is given.
template <typename T>
class BasicSender {
 public:
  BasicSender(const BasicSender& other) : core_(other.core_) { add_sender(); }
  BasicSender(BasicSender&& other) noexcept : core_(std::move(other.core_)) {}
  BasicSender& operator=(const BasicSender& other) {
    if (this != &other) {
      BasicSender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  BasicSender& operator=(BasicSender&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~BasicSender() { drop(); }

  // Appends the message at the tail of the queue and wakes the receiver if
  // it waits; never blocks. Returns false, discarding the message, when the
  // receiver is gone (or this sender belongs to no channel).
  bool send(T message) const {
    if (!core_) return false;
    bool wake;
    {
      lock_after_spinning(core_->mutex, ipc_detail::kMutexSpin);
      std::lock_guard<std::mutex> hold(core_->mutex, std::adopt_lock);
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(message));
      core_->pending.store(true, std::memory_order_release);
      // A receiver that is not waiting checks the queue before it waits
      // (under the mutex), so it cannot miss this message; waking it anyway
      // would cost a system call per message.
      wake = core_->receiver_waiting;
    }
    if (wake) core_->ready.notify_one();
    return true;
  }

 private:
  friend std::pair<BasicSender<T>, BasicReceiver<T>> make_channel<T>();
  friend struct ChannelProbe;  // tests check which channel a sender belongs to
  explicit BasicSender(std::shared_ptr<ipc_detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  void add_sender() {
    if (!core_) return;
    std::lock_guard<std::mutex> hold(core_->mutex);
    ++core_->senders;
  }
  void drop() noexcept {
    if (!core_) return;
    bool last;
    {
      std::lock_guard<std::mutex> hold(core_->mutex);
      last = --core_->senders == 0;
      core_->refresh_pending();
    }
    // The receiver may be waiting for a message that can no longer come.
    if (last) core_->ready.notify_all();
    core_.reset();
  }

  std::shared_ptr<ipc_detail::ChannelCore<T>> core_;
};

// The one receiving end of a channel: never copied, owned by one thread.
// Dropping it closes the channel for its senders and discards what is queued.
template <typename T>
class BasicReceiver {
 public:
  BasicReceiver(BasicReceiver&& other) noexcept : core_(std::move(other.core_)) {}
  BasicReceiver& operator=(BasicReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  BasicReceiver(const BasicReceiver&) = delete;
  BasicReceiver& operator=(const BasicReceiver&) = delete;
  ~BasicReceiver() { drop(); }

  // The message at the head of the queue, waiting while the queue is empty
  // and a sender exists; nothing once the queue is empty and no sender is
  // left. Messages sent before the last sender went are delivered first.
  std::optional<T> recv() {
    if (!core_) return std::nullopt;
    std::unique_lock<std::mutex> hold(core_->mutex);
    wait(hold);
    return take(hold);
  }

  // As recv, but takes every queued message at once, in the order sent,
  // into `batch` (cleared first; its capacity is reused for the next round).
  // False, with `batch` empty, once the queue is empty and no sender is left.
  // With the queue empty it first spins for up to `spin`, without the mutex,
  // watching for a message or the last sender going, and only then sleeps:
  // a sender that comes within the spin need not wake it. When half the
  // processors are already spinning for other receivers it sleeps at once.
  bool recv_all(std::vector<T>& batch, std::chrono::nanoseconds spin = {}) {
    batch.clear();
    if (!core_) return false;
    std::unique_lock<std::mutex> hold(core_->mutex, std::defer_lock);
    lock_after_spinning(hold, ipc_detail::kMutexSpin);
    if (!core_->wait_would_end() && spin > std::chrono::nanoseconds::zero()) {
      hold.unlock();
      if (ipc_detail::spinning_receivers.fetch_add(1, std::memory_order_relaxed) <
          ipc_detail::kMostSpinningReceivers) {
        spin_until([this] { return core_->pending.load(std::memory_order_acquire); }, spin);
      }
      ipc_detail::spinning_receivers.fetch_sub(1, std::memory_order_relaxed);
      lock_after_spinning(hold, ipc_detail::kMutexSpin);
    }
    wait(hold);
    if (core_->empty()) return false;
    if (core_->head == 0) {
      batch.swap(core_->queue);
    } else {
      batch.assign(std::make_move_iterator(core_->queue.begin() + core_->head),
                   std::make_move_iterator(core_->queue.end()));
      core_->queue.clear();
      core_->head = 0;
    }
    core_->refresh_pending();
    return true;
  }

  // As recv, but gives up at the deadline of the monotonic clock. A message
  // already queued is taken even when the deadline has passed, and a deadline
  // that has passed is not waited for: a timed wait on it would still sleep
  // for a scheduler tick or so.
  TimedRecv<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    if (!core_) return {RecvStatus::Closed, std::nullopt};
    auto ready = [this] { return core_->wait_would_end(); };
    std::unique_lock<std::mutex> hold(core_->mutex);
    bool woken = ready();
    if (!woken && std::chrono::steady_clock::now() < deadline) {
      core_->receiver_waiting = true;
      woken = core_->ready.wait_until(hold, deadline, ready);
      core_->receiver_waiting = false;
    }
    if (!woken) return {RecvStatus::TimedOut, std::nullopt};
    std::optional<T> message = take(hold);
    if (!message) return {RecvStatus::Closed, std::nullopt};
    return {RecvStatus::Received, std::move(message)};
  }

 private:
  friend std::pair<BasicSender<T>, BasicReceiver<T>> make_channel<T>();
  explicit BasicReceiver(std::shared_ptr<ipc_detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  // Waits while the queue is empty and a sender exists.
  void wait(std::unique_lock<std::mutex>& hold) {
    auto ready = [this] { return core_->wait_would_end(); };
    if (ready()) return;
    core_->receiver_waiting = true;
    core_->ready.wait(hold, ready);
    core_->receiver_waiting = false;
  }

  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (core_->empty()) return std::nullopt;
    std::optional<T> message(std::move(core_->queue[core_->head]));
    ++core_->head;
    if (core_->empty()) {
      core_->queue.clear();
      core_->head = 0;
      core_->refresh_pending();
    } else if (core_->head >= 64 && core_->head * 2 >= core_->queue.size()) {
      // A receiver taking one at a time behind a steady sender may never see
      // the queue empty: drop the taken entries so the buffer stays bounded.
      core_->queue.erase(core_->queue.begin(),
                         core_->queue.begin() + static_cast<std::ptrdiff_t>(core_->head));
      core_->head = 0;
    }
    return message;
  }

  void drop() noexcept {
    if (!core_) return;
    std::vector<T> discarded;
    {
      std::lock_guard<std::mutex> hold(core_->mutex);
      core_->receiver_alive = false;
      discarded.swap(core_->queue);
      core_->head = 0;
    }
    core_.reset();
    // `discarded` frees the unread messages here, outside the channel's mutex.
  }

  std::shared_ptr<ipc_detail::ChannelCore<T>> core_;
};

// A new channel: one connected sender and receiver.
template <typename T>
std::pair<BasicSender<T>, BasicReceiver<T>> make_channel() {
  auto core = std::make_shared<ipc_detail::ChannelCore<T>>();
  return {BasicSender<T>(core), BasicReceiver<T>(core)};
}

using ChannelSender = BasicSender<ChannelMessage>;
using ChannelReceiver = BasicReceiver<ChannelMessage>;

// The message on a timed writer's stop channel carries nothing.
struct StopMessage {};
using StopSender = BasicSender<StopMessage>;
using StopReceiver = BasicReceiver<StopMessage>;

extern template class BasicSender<ChannelMessage>;
extern template class BasicReceiver<ChannelMessage>;
extern template class BasicSender<StopMessage>;
extern template class BasicReceiver<StopMessage>;

}  // namespace tavix
