/*
 * Judges from a sliding window of samples whether a stream lags. Each call adds a sample, drops
 * those too old and runs two separate tests on the rest, one on drops and one on media time.
 * Either is enough.
 */
#include "core/transmitter/policy/upload_watch.h"

#include <algorithm>
#include <chrono>

namespace transmitter::policy {
namespace {

constexpr auto kWindow = std::chrono::seconds(5);
constexpr auto kMinSpan = std::chrono::seconds(4);
constexpr double kMinPace = 0.9;

}  // namespace

bool UploadWatch::update(Instant now, const Progress& progress, std::uint32_t fps) {
  const bool grew = progress.frame > last_frame_;
  samples_.push_back({progress.out_time_us, now, progress.drop_frames, grew});
  last_frame_ = progress.frame;
  while (now - samples_.front().at > kWindow) samples_.pop_front();  // the sample just added is never older

  const std::uint64_t oldest_drops = samples_.front().drops;
  // The half is an integer: at 30 fps it takes 16 new drops. The first comparison keeps the
  // unsigned subtraction from wrapping if the counter went back.
  const bool behind_by_drops = progress.drop_frames > oldest_drops && progress.drop_frames - oldest_drops > fps / 2;

  auto known = [](const Sample& s) { return s.out_time_us.has_value(); };
  auto a = std::find_if(samples_.begin(), samples_.end(), known);
  // The newest sample with new frames, so a stall at the end isn't measured. It can precede a; the
  // negative span then fails the check below.
  auto b = std::find_if(samples_.rbegin(), samples_.rend(), [&](const Sample& s) { return known(s) && s.grew; });
  bool behind_by_time = false;
  if (a != samples_.end() && b != samples_.rend()) {
    const Duration span = b->at - a->at;
    if (std::chrono::duration_cast<std::chrono::seconds>(span) >= kMinSpan) {
      const auto media_us = *b->out_time_us > *a->out_time_us ? *b->out_time_us - *a->out_time_us : 0;
      // Over a span of 5 s the limit is 4.5 s, so 4.4 s of media is behind.
      behind_by_time = static_cast<double>(media_us) / 1e6 < kMinPace * std::chrono::duration<double>(span).count();
    }
  }
  return behind_by_drops || behind_by_time;
}

}  // namespace transmitter::policy
