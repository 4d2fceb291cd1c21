/*
 * Passes the engine's messages and its update question straight on to the process-wide output in
 * `ui`. Nothing is kept here: whether a call ends at the terminal or in the window is decided
 * there.
 */
#include "mac/ui/platform_ui.h"

#include "mac/ui/ui.h"

namespace tessaro::platform {

// The `ui::` qualifier is needed: an unqualified `step(text)` would find this member and recurse.
void Ui::step(std::string_view text) { ui::step(text); }
void Ui::ok(std::string_view text) { ui::ok(text); }
void Ui::warn(std::string_view text) { ui::warn(text); }
void Ui::prompt(std::string_view text) { ui::prompt(text); }
void Ui::download(std::string_view label, std::uint8_t percent) { ui::download(label, percent); }
bool Ui::ask_update(std::string_view current, std::string_view offered) { return ui::ask_update(current, offered); }
void Ui::status(std::uint8_t state, std::uint8_t codec, const protocol::StreamConfig& config,
                const std::optional<std::string>& failure) {
  ui::status(state, codec, config, failure);
}
std::string Ui::status_text(std::uint8_t state, std::uint8_t codec, const protocol::StreamConfig& config,
                            const std::optional<std::string>& failure) {
  return ui::status_text(state, codec, config, failure);
}

}  // namespace tessaro::platform
