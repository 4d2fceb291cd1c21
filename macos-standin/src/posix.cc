/*
 * Carries out POSIX calls on Mac paths by mapping each path to this machine first and then making
 * the system's own call, so results and errno keep their usual meaning. The exec calls map with
 * host_into alone, which neither allocates nor locks, while most others go through paths::host,
 * which also publishes the current root. Flushes, the writability check and folder reading ask the
 * scenario first and may answer with a scripted failure. The scenario is read under the machine's
 * lock, which is released before the journal or the disk is touched.
 */
#include "standin/posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "host_path.h"
#include "machine_state.h"
#include "standin/machine.h"
#include "standin/paths.h"

namespace standin::posix {
namespace {

std::filesystem::path normal(const std::filesystem::path& p) {
  auto n = p.lexically_normal();
  // "/a/b/" and "/a/b" name one folder.
  if (!n.empty() && n.filename().empty()) n = n.parent_path();
  return n;
}

}  // namespace

// Fit for a forked child: it uses the root last published instead of asking for it, since another
// thread may have held the root's lock at the fork. The buffer lives on the stack and is needed
// only until the exec succeeds or returns.
int execve(const char* path, char* const argv[], char* const envp[]) {
  char mapped[PATH_MAX];
  return ::execve(paths::detail::host_into(path, mapped), argv, envp);
}

int execvpe(const char* file, char* const argv[], char* const envp[]) {
  // A name without "/" is searched for in PATH by the system, so there is no path to map yet.
  if (std::strchr(file, '/') == nullptr) return ::execvpe(file, argv, envp);
  char mapped[PATH_MAX];
  return ::execvpe(paths::detail::host_into(file, mapped), argv, envp);
}

int access(const char* mac_path, int mode) {
  (void)paths::root();  // the root as it is now, as paths::host finds it
  char mapped[PATH_MAX];
  return ::access(paths::detail::host_into(mac_path, mapped), mode);
}

bool access_writable(const std::filesystem::path& mac_path) {
  const bool refused = machine::detail::with_scenario([&](machine::Scenario& s) {
    // Both sides are normalized, so "/a/b/" in the scenario matches "/a/b" here. Only the folder
    // itself matches, not what lies inside it.
    return std::any_of(s.read_only_folders.begin(), s.read_only_folders.end(),
                       [&](const std::string& f) { return normal(f) == normal(mac_path); });
  });
  if (refused) return false;
  return ::access(paths::host(mac_path).c_str(), W_OK) == 0;
}

namespace {

// The path a descriptor was opened at, for the journal; empty when it cannot be read.
std::string path_of_descriptor(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// One flush as the scenario answers it: `what` is journalled with the descriptor's path and, when refused, why.
int scripted_sync(const char* what, int fd, bool full) {
  std::string path = path_of_descriptor(fd);
  const int refusal = machine::detail::with_scenario([&](machine::Scenario& s) {
    // Tested before the counter, so an unsupported full flush does not use up one of the
    // sync_failures.
    if (full && s.faults.full_sync_unsupported) return ENOTSUP;
    return machine::detail::take(s.faults.sync_failures) ? EIO : 0;
  });
  if (refusal != 0) {
    // The journal takes the machine's lock itself, so this must stay outside with_scenario. errno
    // is set after it, because writing the journal file may change errno.
    machine::note(what, {std::move(path), refusal == EIO ? "failed" : "unsupported"});
    errno = refusal;
    return -1;
  }
  machine::note(what, {std::move(path)});
  // Full and plain flushes both end in fsync; the journal's name for them is what tells them
  // apart.
  return ::fsync(fd);
}

}  // namespace

int full_fsync(int fd) { return scripted_sync("full_fsync", fd, true); }

int fsync(int fd) { return scripted_sync("fsync", fd, false); }

FolderListing read_folder(const std::filesystem::path& mac_path) {
  const int failing = machine::detail::with_scenario([&](machine::Scenario& s) {
    for (const auto& [folder, count] : s.unreadable_entries)
      if (normal(folder) == normal(mac_path)) return count;
    return 0;
  });
  FolderListing listing;
  DIR* dir = ::opendir(paths::host(mac_path).c_str());
  if (dir == nullptr) {
    listing.error = std::error_code(errno, std::system_category());
    return listing;
  }
  // Scripted failures come first, as entries with an error and no name; the real entries still
  // follow.
  for (int i = 0; i < failing; ++i) listing.entries.push_back({{}, std::error_code(EIO, std::system_category())});
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call. A failure adds one nameless entry and ends the listing, keeping
    // what was read before.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) listing.entries.push_back({{}, std::error_code(errno, std::system_category())});
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") listing.entries.push_back({std::string(name), {}});
  }
  ::closedir(dir);
  return listing;
}

int open(const std::filesystem::path& mac_path, int flags, mode_t mode) {
  return ::open(paths::host(mac_path).c_str(), flags, mode);
}

int stat(const std::filesystem::path& mac_path, struct ::stat* out) {
  return ::stat(paths::host(mac_path).c_str(), out);
}

int lstat(const std::filesystem::path& mac_path, struct ::stat* out) {
  return ::lstat(paths::host(mac_path).c_str(), out);
}

int chmod(const std::filesystem::path& mac_path, mode_t mode) { return ::chmod(paths::host(mac_path).c_str(), mode); }

int unlink(const std::filesystem::path& mac_path) { return ::unlink(paths::host(mac_path).c_str()); }

int remove(const std::filesystem::path& mac_path) { return std::remove(paths::host(mac_path).c_str()); }

int renamex_np(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags) {
  const auto f = paths::host(from);
  const auto t = paths::host(to);
  // The exchange is atomic and needs both paths to exist, unlike the plain rename below, which may
  // replace the target.
  if (flags == kRenameSwap) return ::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_EXCHANGE);
  // Unknown flags are refused rather than dropped, so a caller does not get a plain rename it did
  // not ask for.
  if (flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return ::rename(f.c_str(), t.c_str());
}

}  // namespace standin::posix
