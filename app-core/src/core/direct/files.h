// Where the files of a local MediaMTX live, how they are named and written, and the guard that removes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/result.h"
#include "core/util/trusted.h"

namespace direct {

/// The folder that holds the MediaMTX files.
struct Folder {
  std::filesystem::path path;
  // True for the per-user folder inside the shared temporary folder, which must be this user's alone (0700).
  bool private_to_user = false;
  // How a settings folder inside the top of the program's own files is judged (empty top: it lies outside).
  util::Trust trust{};
  bool operator==(const Folder&) const = default;
};

/// The settings file's folder (judged by `trust` when it lies inside its top); when the settings path has none, a
/// folder of this user's own in the system's temporary folder ("cindral-mediamtx-" and the user id, in
/// `util::temporary_folder`), so no other user can plant or read files there.
Folder folder_for(std::string_view config_path, const util::Trust& trust = {});

/// Creates the folder and any missing parents (closed to group and others, util::make_folders). A private folder,
/// and a private top above the folder, is created with mode 0700 and must be a real folder (not a link) owned by
/// this user with no access for others; a settings folder must pass `util::trust_problem`, or nothing is made. The
/// error is the system's description, or the sentence saying why the folder is not trusted.
util::Result<util::Unit> create_folder(const Folder& folder);

/// Whether files in the folder may be trusted: for the settings folder when it passes `util::trust_problem`; for
/// the private folder only when it exists and passes the checks of `create_folder`.
bool trusted(const Folder& folder);

/// "mediamtx-{pid}.yml" and "mediamtx-{pid}.pid" in the folder, `pid` being the application's process id.
std::filesystem::path config_file(const std::filesystem::path& folder, uint32_t pid);
std::filesystem::path pid_file(const std::filesystem::path& folder, uint32_t pid);

/// Writes the text with mode 0600 into a new file at `path`, replacing an earlier regular file there (so another
/// name of that file, a hard link, keeps its content and mode). Anything else at the path (a symbolic link, which
/// is not followed, a FIFO, a folder) is refused and left as it is. The error is the system's description alone.
util::Result<util::Unit> write_private(const std::filesystem::path& path, std::string_view text);

/// Owns a list of files: destroying it removes each, in list order, ignoring every error. Move-only.
class Files {
 public:
  explicit Files(std::vector<std::filesystem::path> paths) : paths_(std::move(paths)) {}
  Files(Files&& other) noexcept : paths_(std::exchange(other.paths_, {})) {}
  Files& operator=(Files&& other) noexcept;
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;
  ~Files() { remove(); }

  const std::vector<std::filesystem::path>& paths() const { return paths_; }

 private:
  void remove() noexcept;
  std::vector<std::filesystem::path> paths_;
};

}  // namespace direct
