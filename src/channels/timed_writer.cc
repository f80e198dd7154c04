#include "channels/timed_writer.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "channels/guarded_thread.h"
#include "channels/manager.h"
#include "channels/writers.h"
#include "circuit/leaf.h"

namespace tavix {
namespace {

constexpr uint64_t kNanosPerSecond = 1'000'000'000;

// p seconds (finite, 0 <= p < 2^64) to the nearest nanosecond, ties to even,
// computed exactly from the binary value of p.
Period period_of_seconds(double p) {
  double whole = std::floor(p);
  double fraction = p - whole;  // exact: both lie in one binade range of p
  uint64_t seconds = static_cast<uint64_t>(whole);
  if (fraction == 0.0) return Period{seconds, 0};
  int exponent = 0;
  double mantissa = std::frexp(fraction, &exponent);  // fraction = mantissa * 2^exponent
  // fraction = m * 2^-shift with m a 53-bit integer; nanoseconds = m * 1e9 * 2^-shift.
  auto m = static_cast<unsigned __int128>(std::ldexp(mantissa, 53));
  int shift = 53 - exponent;  // at least 53, since fraction < 1
  uint64_t nanos = 0;
  if (shift < 127) {
    unsigned __int128 scaled = m * kNanosPerSecond;  // below 2^83
    unsigned __int128 quotient = scaled >> shift;
    unsigned __int128 remainder = scaled - (quotient << shift);
    unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (remainder > half || (remainder == half && (quotient & 1) != 0)) ++quotient;
    nanos = static_cast<uint64_t>(quotient);
  }
  if (nanos == kNanosPerSecond) return Period{seconds + 1, 0};
  return Period{seconds, static_cast<uint32_t>(nanos)};
}

// Now plus the period on the monotonic clock, or nothing when that lies
// beyond the clock's range.
std::optional<std::chrono::steady_clock::time_point> deadline_after(Period period) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now = Clock::now();
  auto room = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        Clock::time_point::max() - now)
                                        .count());
  if (room < period.nanoseconds) return std::nullopt;
  if (period.seconds > (room - period.nanoseconds) / kNanosPerSecond) return std::nullopt;
  auto step = std::chrono::nanoseconds(
      static_cast<int64_t>(period.seconds * kNanosPerSecond + period.nanoseconds));
  return now + std::chrono::duration_cast<Clock::duration>(step);
}

}  // namespace

Result<CheckedFrequency> check_frequency(double frequency) {
  constexpr const char* kNegative = "cannot convert float seconds to Duration: value is negative";
  constexpr const char* kTooBig = "cannot convert float seconds to Duration: value is either too big or NaN";
  if (std::isnan(frequency)) return Refusal::value(kTooBig);
  // By the sign, not by the period: -0.0 and -inf have a period of -inf and
  // -0.0, and neither is one.
  if (std::signbit(frequency)) return Refusal::value(kNegative);
  const double p = 1.0 / frequency;
  // 2^64 seconds: the largest count of seconds a period holds. 1/frequency
  // reaches it exactly when the frequency is 0 or at most 2^-64.
  if (p >= 18446744073709551616.0) return Refusal::value(kTooBig);
  return CheckedFrequency(period_of_seconds(p));
}

void run_timed_writer(TimedWriterThreadState state) {
  for (;;) {
    Vector value;
    {
      auto guard = state.shared_value->lock();
      value = *guard;
    }
    std::optional<double> now = wall_clock_seconds();
    if (!now) fatal("Acquiring timestamp failed!");
    // Nobody reading the channel is no failure: the message is dropped.
    state.source_sender.send(ChannelMessage{std::move(value), *now});
    // A zero period only looks for a stop message: the next send follows at once.
    std::optional<std::chrono::steady_clock::time_point> deadline =
        state.period == Period{} ? std::chrono::steady_clock::time_point::min()
                                 : deadline_after(state.period);
    if (!deadline) {
      state.stop_receiver.recv();
      return;
    }
    // A stop message, or no stop sender left, ends the writer.
    if (state.stop_receiver.recv_until(*deadline).status != RecvStatus::TimedOut) return;
  }
}

TimedWriter::TimedWriter(ChannelSender source_sender, CheckedFrequency frequency,
                         SharedVectorHandle shared_value, std::string channel)
    : source_sender_(std::move(source_sender)),
      frequency_(frequency),
      shared_value_(std::move(shared_value)),
      channel_(std::move(channel)) {}

TimedWriter::TimedWriter(TimedWriter&& other) noexcept
    : source_sender_(std::move(other.source_sender_)),
      stop_sender_(std::exchange(other.stop_sender_, std::nullopt)),
      frequency_(other.frequency_),
      shared_value_(std::move(other.shared_value_)),
      thread_handle_(std::move(other.thread_handle_)),
      thread_failed_(std::move(other.thread_failed_)),
      channel_(std::move(other.channel_)) {}

TimedWriter::~TimedWriter() {
  Status stopped = stop();
  if (!stopped) report_refusal(stopped.refusal());
}

Status TimedWriter::start() {
  if (running()) return {};
  auto [stop_sender, stop_receiver] = make_channel<StopMessage>();
  auto failed = std::make_shared<std::atomic<bool>>(false);
  TimedWriterThreadState state{source_sender_, std::move(stop_receiver), frequency_.period(),
                               shared_value_};
  Result<GuardedThread> thread = spawn_guarded_thread(
      channel_.empty() ? "timed writer" : "timed writer " + channel_,
      [state = std::move(state), failed]() mutable {
        try {
          run_timed_writer(std::move(state));
        } catch (...) {
          failed->store(true);
          throw;
        }
      });
  if (!thread) return thread.refusal();
  stop_sender_.emplace(std::move(stop_sender));
  thread_handle_ = std::move(thread).value();
  thread_failed_ = std::move(failed);
  return {};
}

Status TimedWriter::stop() {
  if (!stop_sender_) return {};
  {
    StopSender sender = std::move(*stop_sender_);
    stop_sender_.reset();
    // The thread may have ended already; then nobody receives, which is fine.
    sender.send(StopMessage{});
  }
  thread_handle_.join();
  // The thread's own fatal error was reported as it ended.
  if (thread_failed_ && thread_failed_->load()) {
    return Refusal::failed_start("Could not join with writer thread!");
  }
  return {};
}

Status stop_timed_writers(std::vector<TimedWriter>& writers) {
  std::vector<TimedWriter> taken;
  taken.swap(writers);
  Status first_failure;
  for (TimedWriter& writer : taken) {
    Status stopped = writer.stop();
    if (!stopped && first_failure.ok()) first_failure = std::move(stopped);
  }
  taken.clear();
  return first_failure;
}

Result<SharedVectorHandle> add_timed_writer(Semiring semiring, ChannelManager& manager,
                                            std::string_view channel,
                                            CheckedFrequency frequency) {
  ChannelSender sender = manager_sender_for_channel(manager.channel_map, channel);
  Vector initial;
  {
    auto circuit = manager.shared_circuit->lock();
    std::string_view name = channel;
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    const Leaf* match = nullptr;
    for (const Leaf& leaf : circuit->leafs()) {
      if (leaf.name == name) {
        match = &leaf;
        break;
      }
    }
    initial = match != nullptr ? to_output(semiring, match->value)
                               : Vector(circuit->value_size(), 0.0);
  }
  auto shared = std::make_shared<SharedVector>(std::move(initial));
  TimedWriter writer(std::move(sender), frequency, shared, std::string(channel));
  Status started = writer.start();
  if (!started) return started.refusal();
  manager.timed_writers.push_back(std::move(writer));
  return shared;
}

}  // namespace tavix
