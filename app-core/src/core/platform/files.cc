/*
 * Forwards the file calls straight to the operating system, leaving errno for the caller; only
 * folder reading builds a result of its own.
 */
#include "core/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace platform {

int PosixFiles::open(const std::filesystem::path& path, int flags, mode_t mode) {
  return ::open(path.c_str(), flags, mode);
}

int PosixFiles::stat(const std::filesystem::path& path, struct ::stat* out) { return ::stat(path.c_str(), out); }

int PosixFiles::unlink(const std::filesystem::path& path) { return ::unlink(path.c_str()); }

int PosixFiles::remove(const std::filesystem::path& path) { return std::remove(path.c_str()); }

FolderNames PosixFiles::read_folder(const std::filesystem::path& folder) {
  FolderNames listing;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    listing.error = std::error_code(errno, std::system_category());
    return listing;
  }
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) listing.error = std::error_code(errno, std::system_category());
      break;
    }
    const std::string_view name = entry->d_name;
    // Copied into a string because the entry's memory may be reused by the next readdir and is
    // gone after closedir.
    if (name != "." && name != "..") listing.names.emplace_back(name);
  }
  ::closedir(dir);
  return listing;
}

}  // namespace platform
