// Where a test outside the process clicks and looks in the window (360 × 320, fixed), in window coordinates.
// Shared by the end-to-end tests under a virtual display and the offscreen test that checks each point still hits
// its item, so that a layout change fails there, by name, rather than as a missed click in an end-to-end run.
#pragma once

namespace window_points {

/// A point and the object name of the item it lies on.
struct Target {
  const char* item;
  int x, y;
};

/// The invite field on the invite page (without an invite error).
inline constexpr Target kInviteField{"invite_input", 180, 83};
/// "Update" on the update page, for an offer text of one line.
inline constexpr Target kUpdate{"update", 306, 81};
/// The viewer link's copy button on the card, for a status detail of one line.
inline constexpr Target kViewerCopy{"copy_inner", 306, 121};
/// "End stream" in the end-stream confirmation over the card, and a point of its fill beside the label, which is
/// rose only while the confirmation shows.
inline constexpr Target kEndStream{"end_stream", 247, 184};
inline constexpr Target kEndStreamFill{"end_stream", 202, 184};

/// "Close" sits below the end text, whose lines vary: it is the first run of rose rows in this column, which
/// passes left of its label (with the pointer elsewhere, since hovering changes the fill).
inline constexpr int kCloseColumn = 272;

/// The primary buttons' fill while the pointer is elsewhere, as RRGGBB.
inline constexpr const char* kRose = "E11D48";

}  // namespace window_points
