// Monotonic instants and durations as the policy takes them: values passed in, never read from a clock here.
#pragma once

#include <chrono>

namespace transmitter::policy {

using Instant = std::chrono::steady_clock::time_point;  // the same type as runtime::Clock::time_point
using Duration = std::chrono::steady_clock::duration;

}  // namespace transmitter::policy
