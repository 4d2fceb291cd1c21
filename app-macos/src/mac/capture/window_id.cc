#include "mac/capture/window_id.h"

namespace capture::video {

std::optional<std::uint32_t> parse_window_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint64_t(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return std::uint32_t(value);
}

}  // namespace capture::video
