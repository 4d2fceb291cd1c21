/*
 * Chooses the wait before the next attempt, keeping the growing network delay and the recent crash
 * restarts between calls.
 */
#include "core/transmitter/policy/restart_policy.h"

#include <algorithm>

#include "core/util/dispatch.h"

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
  const std::optional<Duration> give_up;
  return std::visit(
      util::overloaded{
          [&](const Ended::Stopped&) { return give_up; },
          [&](const Ended::SourceGone&) { return give_up; },
          [&](const Ended::CertificateMismatch&) { return give_up; },
          [&](const Ended::NetworkDown&) -> std::optional<Duration> {
            // The cast drops fractions, so a run of 59.9 s counts as 59 and still takes the
            // back-off.
            if (std::chrono::duration_cast<seconds>(ran) >= kLongRun) {
              backoff_ = 2 * kRetry;
              return kRetry;
            }
            // Starting from 1 s, short runs in a row wait 1, 2, 4, 8, 16 and then 30 s.
            Duration delay = backoff_;
            backoff_ = std::min<Duration>(2 * backoff_, kMaxBackoff);
            return delay;
          },
          [&](const Ended::Crashed&) -> std::optional<Duration> {
            // With restarts granted at 0, 10 and 20 s, a crash at 50 s gives up, while one at 61 s
            // drops the first entry and is retried.
            while (!crash_restarts_.empty() && now - crash_restarts_.front() > kCrashWindow)
              crash_restarts_.pop_front();
            if (crash_restarts_.size() >= kMaxCrashRestarts) return give_up;
            crash_restarts_.push_back(now);
            return kRetry;
          },
      },
      ended.kind);
}

}  // namespace transmitter::policy
