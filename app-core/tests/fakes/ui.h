// A user interface that records what the engine showed and answers the update question as scripted.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/ui.h"

namespace fakes {

/// Records every call in order. `status_text` is a plain rendering of all four values (not the product's
/// text), so equal arguments give equal texts. Safe from any thread.
class Ui final : public platform::Ui {
 public:
  enum class Kind { step, ok, warn, prompt, download, ask_update, status };
  /// One recorded call: `text` is the line's text; for download "label percent", for ask_update "current
  /// offered", for status the `status_text` of its arguments.
  struct Call {
    Kind kind;
    std::string text;
    bool operator==(const Call&) const = default;
  };

  /// The answer to `ask_update` (default no).
  void answer_update(bool yes);

  void step(std::string_view text) override;
  void ok(std::string_view text) override;
  void warn(std::string_view text) override;
  void prompt(std::string_view text) override;
  void download(std::string_view label, std::uint8_t percent) override;
  bool ask_update(std::string_view current, std::string_view offered) override;
  void status(std::uint8_t state, std::uint8_t codec, const protocol::StreamConfig& config,
              const std::optional<std::string>& failure) override;
  /// "{state} {codec} {resolution}p{fps} {kbps} {failure or -}".
  std::string status_text(std::uint8_t state, std::uint8_t codec, const protocol::StreamConfig& config,
                          const std::optional<std::string>& failure) override;

  std::vector<Call> calls() const;
  /// The texts of the calls of one kind, in order.
  std::vector<std::string> texts(Kind kind) const;

 private:
  void record(Kind kind, std::string text);

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  bool update_answer_ = false;
};

}  // namespace fakes
