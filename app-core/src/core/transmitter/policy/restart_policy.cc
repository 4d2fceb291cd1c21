#include "core/transmitter/policy/restart_policy.h"

#include <algorithm>

namespace transmitter::policy {
namespace {

using std::chrono::seconds;

constexpr seconds kLongRun{60};
constexpr seconds kMaxBackoff{30};
constexpr seconds kCrashWindow{60};
constexpr size_t kMaxCrashRestarts = 3;
constexpr seconds kRetry{1};

}  // namespace

std::optional<Duration> RestartPolicy::on_end(const Ended& ended, Duration ran, Instant now) {
  if (std::holds_alternative<Ended::NetworkDown>(ended.kind)) {
    if (std::chrono::duration_cast<seconds>(ran) >= kLongRun) {
      backoff_ = 2 * kRetry;
      return kRetry;
    }
    Duration delay = backoff_;
    backoff_ = std::min<Duration>(2 * backoff_, kMaxBackoff);
    return delay;
  }
  if (std::holds_alternative<Ended::Crashed>(ended.kind)) {
    while (!crash_restarts_.empty() && now - crash_restarts_.front() > kCrashWindow) crash_restarts_.pop_front();
    if (crash_restarts_.size() >= kMaxCrashRestarts) return std::nullopt;
    crash_restarts_.push_back(now);
    return kRetry;
  }
  return std::nullopt;
}

}  // namespace transmitter::policy
