// FFmpeg's "-progress" output: blocks of key=value lines, each block closed by a "progress" line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace transmitter::policy {

/// One progress snapshot. Passive value. A transmitter may replace `drop_frames` by its own count of lost
/// frames before passing the snapshot on.
struct Progress {
  std::optional<std::uint64_t> out_time_us;  // output media time in microseconds; absent when unknown
  std::uint64_t frame = 0;                   // frames encoded so far
  std::uint64_t drop_frames = 0;
  bool finished = false;  // the snapshot that closes FFmpeg's progress output ("progress=end")

  bool operator==(const Progress&) const = default;
};

/// Folds progress lines into the current snapshot; values persist from block to block. One per attempt, used
/// by one task.
class ProgressParser {
 public:
  /// Takes one line. Reads "frame", "drop_frames" and "out_time_us" (an unreadable count keeps its value, an
  /// unreadable media time makes it unknown, as FFmpeg's "N/A" does); gives a copy of the snapshot at a
  /// "progress" line, nothing at any other. Only "out_time_us" is read: FFmpeg 5.1 writes microseconds under
  /// "out_time_ms" too.
  std::optional<Progress> line(std::string_view text);

 private:
  Progress current_;
};

/// An unsigned decimal: an optional leading "+", then one or more digits, within 64 bits; nothing otherwise.
std::optional<std::uint64_t> parse_count(std::string_view text);

}  // namespace transmitter::policy
