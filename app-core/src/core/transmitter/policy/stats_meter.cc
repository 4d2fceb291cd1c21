/*
 * Computes rates from the difference between the newest snapshot and a stored one. Every snapshot
 * with frames feeds the stall check, but once a first sample is stored it is replaced only when a
 * record is produced, so each interval starts where the last one ended.
 */
#include "core/transmitter/policy/stats_meter.h"

#include <algorithm>
#include <cmath>

namespace transmitter::policy {
namespace {

constexpr double kMaxSentKbps = 1'000'000;
constexpr double kMaxSpeed = 100;

// Stops at 0 when a counter has gone back, where unsigned subtraction would wrap to a huge value.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::optional<protocol::Stats> StatsMeter::update(Instant now, const Progress& progress,
                                                  std::optional<tls_relay::RelayMeter::Sample> relay) {
  if (progress.frame == 0) return std::nullopt;
  // Compared with the previous snapshot, not the stored sample, so a short stall is noticed even
  // if frames grew over the whole interval.
  if (last_frame_ && progress.frame <= *last_frame_) stalled_ = true;
  last_frame_ = progress.frame;

  Sample sample{relay, now, progress.frame, progress.out_time_us};
  if (!stored_) {
    stored_ = sample;
    return std::nullopt;
  }
  const Duration interval = std::max(now - stored_->at, Duration::zero());
  // Also keeps the divisions below away from a zero interval.
  if (std::chrono::duration_cast<std::chrono::seconds>(interval).count() < 2) return std::nullopt;

  const double t = std::chrono::duration<double>(interval).count();
  protocol::Stats stats;
  stats.fps = static_cast<double>(minus(progress.frame, stored_->frame)) / t;
  if (stored_->out_time_us && progress.out_time_us && !stalled_ && !stalled_before_) {
    double speed = static_cast<double>(minus(*progress.out_time_us, *stored_->out_time_us)) / 1e6 / t;
    if (speed >= 0 && speed <= kMaxSpeed) stats.speed = speed;
  }
  if (stored_->relay && relay) {
    // Bytes to kilobits per second: 1,250,000 bytes in 2 s give 5000.
    double kbps = std::round(static_cast<double>(minus(relay->bytes, stored_->relay->bytes)) * 8 / t / 1000);
    stats.sent_kbps = static_cast<std::uint32_t>(std::min(kbps, kMaxSentKbps));
    const auto interval_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count();
    stats.send_wait = std::min(
        static_cast<double>(minus(relay->busy_ns, stored_->relay->busy_ns)) / static_cast<double>(interval_ns), 1.0);
  }
  stats.dropped = progress.drop_frames;

  stalled_before_ = stalled_;
  stalled_ = false;
  stored_ = sample;
  return stats;
}

}  // namespace transmitter::policy
