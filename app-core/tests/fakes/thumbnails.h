// Thumbnail holders whose stills the test sends, recording what the engine wanted.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/job.h"
#include "core/platform/thumbnails.h"

namespace fakes {

namespace net = boost::asio;

/// Keeps the sending side of every holder's stills channel. Holders share its state, so it may be destroyed
/// before them (the channel then counts as closed). Safe from any thread.
class Thumbnails {
 public:
  Thumbnails();

  /// Publishes a still (or none) on the latest holder's channel; false when no holder was created.
  bool send(std::optional<preview::Still> still);

  /// The FFmpeg paths holders were created with, in order.
  std::vector<std::string> created() const;
  /// Every `want` of every holder, in order.
  std::vector<std::optional<protocol::Source>> wants() const;

  /// What `Platform::new_thumbnails` does.
  platform::Thumbnails::Created create(std::string ffmpeg, std::shared_ptr<platform::Job> job);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace fakes
