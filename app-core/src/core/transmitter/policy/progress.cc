/*
 * Parses FFmpeg's progress lines one at a time into a running snapshot, which is handed out only
 * at the line that closes a block.
 */
#include "core/transmitter/policy/progress.h"

#include <limits>

#include "core/util/white_space.h"

namespace transmitter::policy {

std::optional<std::uint64_t> parse_count(std::string_view text) {
  // Only one sign is dropped, so "++5" fails at the digit check and a lone "+" is rejected as
  // empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: with value 1844674407370955161 a digit 5 gives
    // exactly the 64-bit maximum, while 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<Progress> ProgressParser::line(std::string_view text) {
  text = util::trim_white_space(text);
  auto eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = text.substr(0, eq);
  std::string_view value = util::trim_white_space(text.substr(eq + 1));

  if (key == "frame" || key == "drop_frames") {
    auto& count = key == "frame" ? current_.frame : current_.drop_frames;
    if (auto n = parse_count(value)) count = *n;
  } else if (key == "out_time_us") {
    current_.out_time_us = parse_count(value);
  } else if (key == "progress") {
    current_.finished = value == "end";
    return current_;
  }
  return std::nullopt;
}

}  // namespace transmitter::policy
