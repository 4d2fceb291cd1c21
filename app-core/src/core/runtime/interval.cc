/*
 * Computes ticks from a clock: tick() sleeps between calls to try_tick(), which alone advances
 * next_, so a cancelled sleep loses nothing.
 */
#include "core/runtime/interval.h"

namespace runtime {

Interval::Interval(Clock& clock, Clock::duration period, MissedTicks missed)
    : clock_(&clock), period_(period), missed_(missed), next_(clock.now()) {}

std::optional<Clock::time_point> Interval::try_tick() {
  auto now = clock_->now();
  if (now < next_) return std::nullopt;
  auto due = next_;
  // With period 10, next_ 0 and now 25, Burst gives 10, Delay 35.
  next_ = missed_ == MissedTicks::Burst ? next_ + period_ : now + period_;
  return due;
}

net::awaitable<Clock::time_point> Interval::tick() {
  for (;;) {
    if (auto due = try_tick()) co_return *due;
    co_await clock_->sleep_until(next_);
  }
}

}  // namespace runtime
