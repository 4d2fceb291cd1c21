/*
 * Searches the inventory front to back, so its order decides which of several encoders for the
 * same codec wins.
 */
#include "core/encoders/encoders.h"

#include <algorithm>

namespace encoders {

std::optional<protocol::Encoder> pick(const std::vector<protocol::Encoder>& encoders, protocol::Codec codec) {
  auto it = std::find_if(encoders.begin(), encoders.end(), [&](const auto& e) { return e.codec == codec; });
  if (it == encoders.end()) return std::nullopt;
  return *it;
}

}  // namespace encoders
