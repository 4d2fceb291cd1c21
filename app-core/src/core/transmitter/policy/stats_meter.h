// Turns progress snapshots and relay counters into the statistics reported while streaming.
#pragma once

#include <cstdint>
#include <optional>

#include "core/protocol/state.h"
#include "core/tls_relay/meter.h"
#include "core/transmitter/policy/progress.h"
#include "core/transmitter/policy/time.h"

namespace transmitter::policy {

/// Statistics over intervals of at least 2 whole seconds between stored samples. One per attempt, used by one
/// task.
class StatsMeter {
 public:
  /// Nothing while the frame count is 0; the first snapshot with frames only stores a sample; afterwards a
  /// record (its `encoder` left empty for the caller) when 2 whole seconds have passed since the stored sample.
  /// `relay` is the relay meter's sample, absent when no relay runs (then `sentKbps` and `sendWait` are
  /// absent). `speed` is left out for an interval in which the frame count stopped growing, and the next one.
  std::optional<protocol::Stats> update(Instant now, const Progress& progress,
                                        std::optional<tls_relay::RelayMeter::Sample> relay);

 private:
  struct Sample {
    std::optional<tls_relay::RelayMeter::Sample> relay;
    Instant at;
    std::uint64_t frame = 0;
    std::optional<std::uint64_t> out_time_us;
  };

  std::optional<std::uint64_t> last_frame_;
  std::optional<Sample> stored_;
  bool stalled_ = false;        // in the current interval
  bool stalled_before_ = false;  // in the previous interval
};

}  // namespace transmitter::policy
