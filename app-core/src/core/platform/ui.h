// What the user sees of the engine: progress, success and warning lines, prompts, download progress, the
// update question and the stream's status line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/stream_config.h"

namespace platform {

/// Used through a reference; implementations carry no state the engine relies on and accept calls from any
/// thread (the engine's task and blocking-pool threads).
class Ui {
 public:
  /// Stream states as `status` takes them, and the codec value for "none" (else the `protocol::Codec` index).
  static constexpr std::uint8_t kStopped = 0, kStreaming = 1, kRestarting = 2, kFailed = 3;
  static constexpr std::uint8_t kNoCodec = 255;

  virtual ~Ui() = default;

  virtual void step(std::string_view text) = 0;
  virtual void ok(std::string_view text) = 0;
  virtual void warn(std::string_view text) = 0;
  /// Shows a prompt; the answer is read elsewhere.
  virtual void prompt(std::string_view text) = 0;
  /// `percent` is 0 to 100.
  virtual void download(std::string_view label, std::uint8_t percent) = 0;
  /// True when the user wants to update now. May block until the user answers: call it on the blocking pool.
  virtual bool ask_update(std::string_view current, std::string_view offered) = 0;
  /// Shows the status line built from these values.
  virtual void status(std::uint8_t state, std::uint8_t codec, const protocol::StreamConfig& config,
                      const std::optional<std::string>& failure) = 0;
  /// The text `status` would show; equal arguments give equal text, so the engine calls `status` only when it
  /// changed. No other effect.
  virtual std::string status_text(std::uint8_t state, std::uint8_t codec, const protocol::StreamConfig& config,
                                  const std::optional<std::string>& failure) = 0;
};

}  // namespace platform
