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
/// "End stream" and "Keep streaming" in the end-stream confirmation over the card.
inline constexpr Target kEndStream{"end_stream", 247, 184};
inline constexpr Target kKeepStreaming{"keep_streaming", 127, 184};

/// "Close" sits below the end text, whose lines vary: it is the first run of rose rows in this column, which
/// passes left of its label (with the pointer elsewhere, since hovering changes the fill).
inline constexpr int kCloseColumn = 272;

/// The primary buttons' fill while the pointer is elsewhere, as RRGGBB.
inline constexpr const char* kRose = "E11D48";

/// One pixel's expected colour, as "#RRGGBB".
struct Probe {
  int x, y;
  const char* colour;
};
/// Two pixels that hold their colours on one page only: the sign that the page shows (texts of one line).
struct Sign {
  const char* page;
  Probe probes[2];
};

/// The empty invite field's fill, at both ends.
inline constexpr Sign kInviteSign{"invite", {{180, 83, "#1C1C20"}, {340, 83, "#1C1C20"}}};
/// "Update" rose and "Not now" dark, beside their labels.
inline constexpr Sign kUpdateSign{"update", {{272, 81, "#E11D48"}, {188, 81, "#1C1C20"}}};
/// The download's progress bar on the starting page: its track's right end, not yet filled, over the background.
inline constexpr Sign kProgressSign{"progress", {{340, 69, "#1C1C20"}, {180, 90, "#0B0B0D"}}};
/// The card's panel near both upper corners.
inline constexpr Sign kCardSign{"card", {{30, 22, "#141417"}, {330, 22, "#141417"}}};
/// "End stream" rose and "Keep streaming" dark over the card.
inline constexpr Sign kConfirmSign{"confirm", {{202, 184, "#E11D48"}, {68, 184, "#1C1C20"}}};

}  // namespace window_points
