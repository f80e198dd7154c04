// Timed writers: a thread of its own sends the contents of a shared vector on
// a named channel at a fixed rate until it is stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/guarded_thread.h"
#include "channels/ipc.h"
#include "circuit/semiring.h"
#include "support/poison_lock.h"
#include "support/result.h"
#include "support/vector.h"

namespace tavix {

struct ChannelManager;

// The vector a timed writer sends, shared between the writer, its thread and
// whoever sets it. Replaced whole by a setter; the thread takes a reference to
// the current Vector under the lock and sends it without copying the numbers.
using SharedVector = PoisonLock<Vector>;
using SharedVectorHandle = std::shared_ptr<SharedVector>;

// The time between two sends.
struct Period {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;  // below 1,000,000,000

  bool operator==(const Period&) const = default;
};

// A frequency whose period exists. Only check_frequency makes one, so holding
// one proves that the refusal check ran, before any lock was taken.
class CheckedFrequency {
 public:
  Period period() const { return period_; }

 private:
  friend Result<CheckedFrequency> check_frequency(double frequency);
  explicit CheckedFrequency(Period period) : period_(period) {}
  Period period_;
};

// The period of 1/frequency seconds, rounded to the nearest nanosecond, ties
// to even; zero below half a nanosecond (an infinite frequency). Refused
// (Value) with "cannot convert float seconds to Duration: value is negative"
// for a frequency with the minus sign (-0.0 and -inf included), and with
// "cannot convert float seconds to Duration: value is either too big or NaN"
// for NaN, 0 and a frequency of at most 2^-64, whose period does not fit
// 2^64 seconds. Takes no lock: call it before taking any.
Result<CheckedFrequency> check_frequency(double frequency);

// What a timed writer's thread owns.
struct TimedWriterThreadState {
  ChannelSender source_sender;
  StopReceiver stop_receiver;
  Period period;
  SharedVectorHandle shared_value;
};

// The thread body: sends the shared vector's current contents with the wall
// clock's time at once, then again one period after the end of each send,
// until a stop message arrives or every stop sender is gone; a zero period
// sends back to back, without waiting. Throws a
// FatalError for a poisoned shared-vector lock or a wall clock before 1970.
void run_timed_writer(TimedWriterThreadState state);

// One timed writer. Running (stop sender and thread present) from start to
// stop; stopped is final. Move-only; dropping a running writer stops it.
class TimedWriter {
 public:
  // A writer that is not running yet. `channel` names its thread in reports.
  TimedWriter(ChannelSender source_sender, CheckedFrequency frequency,
              SharedVectorHandle shared_value, std::string channel = {});
  TimedWriter(TimedWriter&& other) noexcept;
  TimedWriter& operator=(TimedWriter&&) = delete;
  TimedWriter(const TimedWriter&) = delete;
  TimedWriter& operator=(const TimedWriter&) = delete;
  // Stops the writer; a failure is reported on standard error.
  ~TimedWriter();

  // Starts the thread unless the writer is running. Refused (FailedStart,
  // "failed to spawn thread") when it cannot start; the writer is then not
  // running.
  Status start();

  // If running: sends the stop message and waits, without a time limit, for
  // the thread to end. Refused (FailedStart, "Could not join with writer
  // thread!") when the thread had ended through a fatal error; the writer is
  // stopped all the same. Does nothing when not running.
  Status stop();

  bool running() const { return stop_sender_.has_value(); }

 private:
  ChannelSender source_sender_;
  std::optional<StopSender> stop_sender_;
  CheckedFrequency frequency_;
  SharedVectorHandle shared_value_;
  GuardedThread thread_handle_;  // joinable while there is a thread to wait for
  std::shared_ptr<std::atomic<bool>> thread_failed_;  // set by the thread as it ends
  std::string channel_;
};

// Stops and joins every writer of the list, first to last, and empties it.
// Every writer is stopped even when one fails; the first failure is returned.
Status stop_timed_writers(std::vector<TimedWriter>& writers);

// The body of making a timed writer for a model: gets the sender registered
// under `channel` as manager_sender_for_channel does; under the circuit lock
// takes as initial vector the value, handed out as probabilities, of the
// first leaf whose name equals `channel` less one leading "/", or value_size
// zeros when none does; starts a writer sending a new shared vector of it,
// appends the writer to `timed_writers` and returns the shared vector. The
// caller holds the lock of the state that owns the manager; a poisoned
// circuit lock is a fatal error. A thread that cannot start is refused
// (FailedStart, "failed to spawn thread") with no writer appended.
Result<SharedVectorHandle> add_timed_writer(Semiring semiring, ChannelManager& manager,
                                            std::string_view channel,
                                            CheckedFrequency frequency);

}  // namespace tavix
