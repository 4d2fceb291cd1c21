// Thumbnails on this platform: the holder records which source the engine wants, and its channel of stills
// never carries one.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/platform/job.h"
#include "core/platform/thumbnails.h"

namespace thumbnail {

namespace net = boost::asio;

/// Owned by the engine's session loop; `want` is called from it. Keeps the sending side of its stills channel
/// so the channel stays open (and empty) as long as the holder lives.
class Thumbnails final : public platform::Thumbnails {
 public:
  /// A holder with no wanted source and the receiving end of its stills (holding no still). Both arguments are
  /// accepted as the engine's interface requires and released unused.
  static Created create(std::string ffmpeg, std::shared_ptr<platform::Job> job);

  net::awaitable<void> want(std::optional<protocol::Source> source) override;

  const std::optional<protocol::Source>& wanted() const { return wanted_; }

 private:
  explicit Thumbnails(runtime::WatchSender<std::optional<preview::Still>> stills) : stills_(std::move(stills)) {}

  std::optional<protocol::Source> wanted_;
  runtime::WatchSender<std::optional<preview::Still>> stills_;
};

}  // namespace thumbnail
