// The retry delay schedule shared by reconnection and session creation.
#pragma once

#include <chrono>
#include <cstdint>

namespace session {

// Delay before retry number `attempt` (from 0): 1, 2, 4, 8, 16, then 30 seconds for ever.
std::chrono::seconds backoff(std::uint32_t attempt);

}  // namespace session
