// Copies the view model into the window's properties. The window is reached through `window::Properties`, which
// the toolkit window implements and tests fake. Main thread only (where the window and the view model live).
#pragma once

#include <string_view>

#include "core/view/view.h"

namespace window {

/// The window's public properties that the view model drives, one setter each.
class Properties {
 public:
  virtual ~Properties() = default;
  virtual void set_screen(std::string_view value) = 0;
  virtual void set_starting_text(std::string_view value) = 0;
  virtual void set_progress(float value) = 0;  // a fraction from 0 to 1; negative: no progress bar
  virtual void set_check_note(std::string_view value) = 0;
  virtual void set_invite_error(std::string_view value) = 0;
  virtual void set_update_text(std::string_view value) = 0;
  virtual void set_headline(std::string_view value) = 0;
  virtual void set_detail(std::string_view value) = 0;
  virtual void set_tone(std::string_view value) = 0;
  virtual void set_viewer_link(std::string_view value) = 0;
  virtual void set_notice(std::string_view value) = 0;
  virtual void set_end_text(std::string_view value) = 0;
  virtual void set_confirm_end(bool value) = 0;
  virtual void set_ending(bool value) = 0;
};

/// Longest viewer link the card shows whole.
inline constexpr std::size_t kViewerLinkShown = 40;

/// Sets every property from the view model, all of them each time, in the order above.
void show(Properties& window, const view::View& view);

/// The page names and tone names the window compares with; "" for a number without a name.
std::string_view screen_name(std::uint8_t screen);
std::string_view tone_name(std::uint8_t tone);

}  // namespace window
