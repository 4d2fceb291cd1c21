#pragma once
// CoreGraphics-like geometry, display queries and the screen-recording permission.
#include <cstdint>

namespace standin::cg {

/// A rectangle in points. Passive value.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

using DirectDisplayID = std::uint32_t;
inline constexpr const char* kColorSpaceITUR_709 = "kCGColorSpaceITUR_709";

/// Whether the display is the machine's built-in panel (false for unknown identifiers).
bool display_is_builtin(DirectDisplayID display);
/// Whether screen recording is permitted, without asking.
bool preflight_screen_capture_access();
/// Asks the user for screen recording; answers the current permission (a grant needs a restart to count).
bool request_screen_capture_access();

}  // namespace standin::cg
