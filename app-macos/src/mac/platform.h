// The macOS platform as the engine sees it: the running program, the file calls on macOS paths and the exec that
// runs a program by one, the update target and swap, the browser, the clipboard and a renewed inventory. The
// transmitter's start is supplied by the transmitter's own implementation.
#pragma once

#include "core/platform/platform.h"
#include "core/runtime/runtime.h"

namespace platform {

/// Pipes the text into "/usr/bin/pbcopy"; true only when it exited with status 0. Blocks until pbcopy ends; any
/// thread. REQUIRES: SIGPIPE ignored process-wide (a pbcopy that dies early must give a write error, not a signal).
bool copy_text(const std::string& text);

/// The file calls on macOS paths, through the system's POSIX calls (`standin::posix`). Stateless; any thread.
class MacOsFiles final : public Files {
 public:
  int open(const std::filesystem::path& path, int flags, mode_t mode = 0) override;
  int stat(const std::filesystem::path& path, struct ::stat* out) override;
  int unlink(const std::filesystem::path& path) override;
  int remove(const std::filesystem::path& path) override;
  FolderNames read_folder(const std::filesystem::path& folder) override;
};

/// Holds only the blocking pool it lists on; safe from any thread.
class MacOs : public Platform {
 public:
  explicit MacOs(runtime::BlockingPool pool) : pool_(pool) {}

  /// The executable's path from the dynamic loader (`_NSGetExecutablePath`), a macOS path.
  std::optional<std::filesystem::path> executable_path() override;
  /// One `MacOsFiles` for every caller.
  Files& files() override;
  /// `standin::posix::execvpe`, which runs a program by its macOS path.
  util::Exec exec() override;

  /// Through `restart::apply`; returns only on failure.
  ApplyFailure apply_update(const std::filesystem::path& target, const std::filesystem::path& download) override;
  /// The bundle around the executable, else the executable.
  std::filesystem::path update_target(const std::filesystem::path& executable) override;
  /// `console::open_browser`.
  void open_url(const std::string& url) override;
  /// `platform::copy_text`.
  bool copy_text(const std::string& text) override;
  net::awaitable<protocol::Inventory> refresh_inventory(protocol::Inventory current) override;
  Thumbnails::Created new_thumbnails(std::string ffmpeg, std::shared_ptr<Job> job) override;

 private:
  runtime::BlockingPool pool_;
};

}  // namespace platform
