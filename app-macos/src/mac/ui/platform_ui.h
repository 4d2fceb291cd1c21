// The engine's view of the user on macOS: every operation forwards to the `ui` function of the same name.
#pragma once

#include "core/platform/ui.h"

namespace tessaro::platform {

/// Stateless; safe from any thread.
class Ui final : public ::platform::Ui {
 public:
  void step(std::string_view text) override;
  void ok(std::string_view text) override;
  void warn(std::string_view text) override;
  void prompt(std::string_view text) override;
  void download(std::string_view label, std::uint8_t percent) override;
  bool ask_update(std::string_view current, std::string_view offered) override;
  void status(std::uint8_t state, std::uint8_t codec, const protocol::StreamConfig& config,
              const std::optional<std::string>& failure) override;
  std::string status_text(std::uint8_t state, std::uint8_t codec, const protocol::StreamConfig& config,
                          const std::optional<std::string>& failure) override;
};

}  // namespace tessaro::platform
