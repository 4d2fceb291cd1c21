// The machine as the engine sees it: the running program, the file calls on its paths and how a program at such a
// path is run, the update swap, the browser, the clipboard, a fresh inventory, and the platform's transmitters and
// thumbnail holders. The engine touches the machine through these interfaces only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/platform/apply_failure.h"
#include "core/platform/files.h"
#include "core/platform/job.h"
#include "core/platform/thumbnails.h"
#include "core/platform/transmitter.h"
#include "core/protocol/inventory.h"
#include "core/protocol/stream_config.h"
#include "core/transmitter/settings.h"
#include "core/transmitter/status.h"
#include "core/util/process.h"

namespace platform {

namespace net = boost::asio;

/// Implementations carry no state of their own (one object stands for the platform type); safe from any thread.
class Platform {
 public:
  virtual ~Platform() = default;

  /// The running program's path, in the form this platform's paths take; none when the system cannot say.
  virtual std::optional<std::filesystem::path> executable_path() = 0;
  /// The file calls on such paths (the executable's, the update target's and what lies beside it).
  virtual Files& files() = 0;
  /// What runs a program named by such a path (or a name searched in PATH) in a forked child: the
  /// `util::SpawnOptions::exec` of every child the engine starts (the local MediaMTX). Async-signal-safe.
  virtual util::Exec exec() = 0;
  /// Replaces `target` with the verified download at `download` and relaunches; returns only when that failed.
  virtual ApplyFailure apply_update(const std::filesystem::path& target, const std::filesystem::path& download) = 0;
  /// What an update replaces: the application bundle around `executable`, else the executable itself.
  virtual std::filesystem::path update_target(const std::filesystem::path& executable) = 0;
  /// Opens the URL in the user's browser; returns at once, without waiting and without a result.
  virtual void open_url(const std::string& url) = 0;
  /// Puts the text on the clipboard; true when that worked.
  virtual bool copy_text(const std::string& text) = 0;
  /// Lists displays, windows and applications again; keeps the encoders of `current` (no probing).
  virtual net::awaitable<protocol::Inventory> refresh_inventory(protocol::Inventory current) = 0;

  /// Starts streaming `config` with `encoder` and returns at once; never fails. Everything afterwards is
  /// reported on `status`. `settings` carries the publish token and the FFmpeg path.
  virtual std::unique_ptr<Transmitter> start_transmitter(std::shared_ptr<const transmitter::Settings> settings,
                                                         std::shared_ptr<Job> job, protocol::StreamConfig config,
                                                         protocol::Encoder encoder,
                                                         transmitter::StatusSender status) = 0;
  /// A thumbnail holder with no wanted source, and its stills channel (starting with no still).
  virtual Thumbnails::Created new_thumbnails(std::string ffmpeg, std::shared_ptr<Job> job) = 0;
};

}  // namespace platform
