// Detects a stream that falls behind: frames going late, or FFmpeg's media time lagging the wall clock.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "core/transmitter/policy/progress.h"
#include "core/transmitter/policy/time.h"

namespace transmitter::policy {

/// Keeps the samples of the last 5 seconds. One per attempt, used by one task; called for every snapshot, after
/// the statistics meter.
class UploadWatch {
 public:
  /// True when, within the window, the drop count grew by more than half the frame rate, or the media time
  /// advanced by less than 0.9 of the wall time across at least 4 whole seconds of growing frames.
  bool update(Instant now, const Progress& progress, std::uint32_t fps);

 private:
  struct Sample {
    std::optional<std::uint64_t> out_time_us;
    Instant at;
    std::uint64_t drops = 0;
    bool grew = false;  // the frame count grew since the previous snapshot
  };

  std::deque<Sample> samples_;
  std::uint64_t last_frame_ = 0;
};

}  // namespace transmitter::policy
