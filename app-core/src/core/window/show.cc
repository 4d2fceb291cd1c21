#include "core/window/show.h"

#include <array>

namespace window {

std::string_view screen_name(std::uint8_t screen) {
  // Indexed by view::Screen, so the order must follow its values.
  static constexpr std::array<std::string_view, 5> kNames = {"starting", "update", "invite", "card", "end"};
  return screen < kNames.size() ? kNames[screen] : "";
}

std::string_view tone_name(std::uint8_t tone) {
  static constexpr std::array<std::string_view, 3> kNames = {"muted", "live", "warning"};
  return tone < kNames.size() ? kNames[tone] : "";
}

void show(Properties& window, const view::View& v) {
  window.set_screen(screen_name(v.screen));
  window.set_starting_text(v.starting_text);
  // 42 percent becomes 0.42; -1 keeps "no progress" distinct from 0 percent.
  window.set_progress(v.progress ? static_cast<float>(*v.progress) / 100.0f : -1.0f);
  window.set_check_note(v.check_note);
  window.set_invite_error(v.invite_error.value_or(""));
  window.set_update_text(v.update_text);
  window.set_headline(v.headline);
  window.set_detail(v.detail);
  window.set_tone(tone_name(v.tone));
  // A longer link keeps its first 20 and last 19 characters around the "…".
  window.set_viewer_link(view::elide_middle(v.viewer_link, kViewerLinkShown));
  window.set_notice(v.notice.value_or(""));
  window.set_end_text(v.end_text);
  window.set_confirm_end(v.confirm_end);
  window.set_ending(v.ending);
}

}  // namespace window
