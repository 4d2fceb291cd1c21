// Whether and when a stream's next attempt starts after one ended.
#pragma once

#include <chrono>
#include <deque>
#include <optional>

#include "core/transmitter/policy/ended.h"
#include "core/transmitter/policy/time.h"

namespace transmitter::policy {

/// One per stream (not per attempt), used by one task. Crash restarts and the network back-off are independent.
class RestartPolicy {
 public:
  explicit RestartPolicy(Duration initial_backoff = std::chrono::seconds(1)) : backoff_(initial_backoff) {}

  /// The delay before the next attempt, or none to give up. `ran`: how long the attempt ran. Stopped,
  /// SourceGone and CertificateMismatch give up. NetworkDown always retries: after an attempt of under 60 whole
  /// seconds the current back-off (which then doubles, at most 30 s), else 1 s (the next then 2 s). Crashed:
  /// 1 s, unless three crash restarts were granted within the last 60 seconds.
  std::optional<Duration> on_end(const Ended& ended, Duration ran, Instant now);

 private:
  std::deque<Instant> crash_restarts_;
  Duration backoff_;
};

}  // namespace transmitter::policy
