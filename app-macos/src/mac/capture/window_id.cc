/*
 * Passes window id text straight to the shared u32 parser, adding no checks.
 */
#include "mac/capture/window_id.h"

#include "core/util/decimal.h"

namespace capture::video {

std::optional<std::uint32_t> parse_window_id(std::string_view text) { return util::parse_u32(text); }

}  // namespace capture::video
