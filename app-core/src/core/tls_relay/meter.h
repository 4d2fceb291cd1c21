// Byte and busy-time counters of the relay's writes towards the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tls_relay {

/// Written by the relay's local-to-server pump, sampled by the transmitter from any thread, without a lock:
/// the counters are independent atomics, so a sample may see a write's time and its bytes a moment apart.
class RelayMeter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();

  /// All counters 0 and the epoch now. `now` is the monotonic clock (replaceable in tests).
  explicit RelayMeter(Now now = &Clock::now) : now_(now), epoch_(now()) {}
  RelayMeter(const RelayMeter&) = delete;
  RelayMeter& operator=(const RelayMeter&) = delete;

  /// Bytes written to the server and nanoseconds spent writing, including a write still in progress.
  struct Sample {
    std::uint64_t bytes = 0;
    std::uint64_t busy_ns = 0;
  };

  Clock::time_point now() const { return now_(); }
  /// Marks a write as started.
  void begin();
  /// Marks the write that started at `start` as finished, having written `bytes` (0 when it failed).
  void end(Clock::time_point start, std::uint64_t bytes);
  Sample sample() const;

 private:
  std::uint64_t since_epoch_ns() const;

  Now now_;
  Clock::time_point epoch_;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> busy_ns_{0};
  std::atomic<std::uint64_t> writing_since_{0};  // 0: idle; else 1 + ns from the epoch to the write's start
};

}  // namespace tls_relay
