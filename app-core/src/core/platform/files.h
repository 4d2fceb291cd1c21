// The file calls the engine makes on paths the platform gave it (the update's download beside the program it
// replaces), shaped after the POSIX calls they stand for. Each platform reaches its paths in its own way; a
// descriptor names no path, so what is done on one once it is open (write, fsync, close) stays the system's.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

/// The names of a folder's entries ("." and ".." left out, in the system's order) up to the first read that
/// failed, and that read's error (or the error of opening the folder, then no names). Passive value.
struct FolderNames {
  std::vector<std::string> names;
  std::error_code error;
};

/// Implementations are safe from any thread; the calls set errno as their POSIX counterparts do.
class Files {
 public:
  virtual ~Files() = default;

  /// open(2): the descriptor, or -1 with errno.
  virtual int open(const std::filesystem::path& path, int flags, mode_t mode = 0) = 0;
  /// stat(2), following a link: 0, or -1 with errno.
  virtual int stat(const std::filesystem::path& path, struct ::stat* out) = 0;
  /// unlink(2), never a folder: 0, or -1 with errno.
  virtual int unlink(const std::filesystem::path& path) = 0;
  /// remove(3): a file or link unlinked, an empty folder removed; 0, or -1 with errno.
  virtual int remove(const std::filesystem::path& path) = 0;
  /// The entries of `folder`.
  virtual FolderNames read_folder(const std::filesystem::path& folder) = 0;
};

/// The calls on this machine's own paths, as given. Stateless; one object serves every caller.
class PosixFiles final : public Files {
 public:
  int open(const std::filesystem::path& path, int flags, mode_t mode = 0) override;
  int stat(const std::filesystem::path& path, struct ::stat* out) override;
  int unlink(const std::filesystem::path& path) override;
  int remove(const std::filesystem::path& path) override;
  FolderNames read_folder(const std::filesystem::path& folder) override;
};

}  // namespace platform
