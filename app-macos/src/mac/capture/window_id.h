// The window id text of a `Source` as the capture framework's window identifier.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace capture::video {

/// A decimal u32 with one optional leading "+"; none for anything else (empty, other characters, overflow).
std::optional<std::uint32_t> parse_window_id(std::string_view text);

}  // namespace capture::video
