/*
 * Doubles the delay with each attempt up to a cap, keeping no state.
 */
#include "core/session/backoff.h"

namespace session {

std::chrono::seconds backoff(std::uint32_t attempt) {
  constexpr std::int64_t cap = 30;
  // Shifting a 64-bit value by 64 or more is undefined.
  if (attempt >= 64) return std::chrono::seconds(cap);
  const auto power = std::uint64_t{1} << attempt;
  // Attempt 5 gives 32, cut to 30.
  return std::chrono::seconds(power < cap ? static_cast<std::int64_t>(power) : cap);
}

}  // namespace session
