/*
 * Totals the bytes and time of finished writes and adds the running write's time to a sample. A
 * single start slot is shared, so begin and end must pair up without overlapping writes.
 */
#include "core/tls_relay/meter.h"

namespace tls_relay {

namespace {
std::uint64_t nanos(RelayMeter::Clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}
}  // namespace

std::uint64_t RelayMeter::since_epoch_ns() const { return nanos(now_() - epoch_); }

// Stored plus one because 0 means no write is running.
void RelayMeter::begin() { writing_since_.store(1 + since_epoch_ns(), std::memory_order_release); }

void RelayMeter::end(Clock::time_point start, std::uint64_t bytes) {
  busy_ns_.fetch_add(nanos(now_() - start), std::memory_order_relaxed);
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
  // Cleared last, with release, so a sample that reads this 0 also sees both additions.
  writing_since_.store(0, std::memory_order_release);
}

RelayMeter::Sample RelayMeter::sample() const {
  const std::uint64_t since = writing_since_.load(std::memory_order_acquire);
  // With 501 stored and 800 elapsed, 300 ns are in flight.
  const std::uint64_t elapsed = since_epoch_ns();
  // A write that hangs shows in the busy time before it completes.
  const std::uint64_t in_flight = since == 0 || elapsed < since - 1 ? 0 : elapsed - (since - 1);
  return {bytes_.load(std::memory_order_relaxed), busy_ns_.load(std::memory_order_relaxed) + in_flight};
}

}  // namespace tls_relay
