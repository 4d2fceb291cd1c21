// Periodic ticks on a Clock.
//
// Threads: one task at a time. The clock must outlive the interval.
#pragma once

#include "core/runtime/clock.h"

#include <optional>

namespace runtime {

/// What happens to ticks that were due while nobody waited.
enum class MissedTicks {
  Burst,  // they fire at once, one after another, then the schedule goes on as if none was late
  Delay,  // a late tick is not made up: the next one is due one period after it fired
};

/// A tick schedule. The first tick is due at construction. Cancellation-safe: a wait that is cancelled loses no tick.
class Interval {
 public:
  Interval(Clock& clock, Clock::duration period, MissedTicks missed);

  // Waits for the next tick; returns the time it was due. Throws system_error(operation_aborted) when cancelled.
  net::awaitable<Clock::time_point> tick();

  // Takes the next tick if it is due; never waits.
  std::optional<Clock::time_point> try_tick();

  Clock::time_point deadline() const { return next_; }
  Clock& clock() const { return *clock_; }

 private:
  Clock* clock_;
  Clock::duration period_;
  MissedTicks missed_;
  Clock::time_point next_;
};

}  // namespace runtime
