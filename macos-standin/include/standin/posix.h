#pragma once
// POSIX calls on macOS paths. Each maps its paths inside (paths::host), so the system's fixed places are reached
// where the stand-in keeps them; a few answer as the scenario decides: the tests run as root, where permission
// checks never refuse, so a folder the scenario lists as read-only is refused here as a user's process would be.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace standin::posix {

/// execve(2) for a macOS path: the program runs from where this machine keeps it. Returns only on failure: -1 with
/// errno. Async-signal-safe (no allocation, no lock), so a forked child of a multithreaded process may call it.
int execve(const char* path, char* const argv[], char* const envp[]);

/// execvpe: a `file` with "/" is a macOS path and runs as `execve` runs it; a name without "/" is searched in PATH
/// (whose folders are this machine's). Returns only on failure: -1 with errno. Async-signal-safe, as `execve`.
int execvpe(const char* file, char* const argv[], char* const envp[]);

/// access(2) for a macOS path: 0, or -1 with errno. A relative path is the system's, from the working folder.
/// Thread-safe.
int access(const char* mac_path, int mode);

/// access(path, W_OK) == 0 for a macOS path (mapped with paths::host): false when the scenario lists the folder
/// in `read_only_folders` (compared component by component), else the system's answer. Thread-safe.
bool access_writable(const std::filesystem::path& mac_path);

/// fcntl(fd, F_FULLFSYNC): flushes the file's data and the drive's own cache to the medium (a plain fsync on
/// macOS stops at the drive's cache); 0, or -1 with errno. Here it is fsync. The scenario's
/// `faults.full_sync_unsupported` makes every call fail with ENOTSUP, as on a file system without the full flush;
/// otherwise `faults.sync_failures` makes the next calls fail with EIO. Journal: full_fsync (the descriptor's path,
/// and "unsupported" or "failed" when refused). Thread-safe.
int full_fsync(int fd);

/// fsync(2): flushes the file's data as far as the drive's cache; 0, or -1 with errno. The scenario's
/// `faults.sync_failures` makes the next calls fail with EIO, counted together with `full_fsync`'s. Journal: fsync
/// (the descriptor's path, and "failed" when refused). Thread-safe.
int fsync(int fd);

/// One read of a folder's listing: an entry's name, or the error of a read that failed (the name then empty).
struct FolderEntry {
  std::string name;
  std::error_code error;
};

/// A folder's listing, or the error of opening the folder (then no entries). Passive value.
struct FolderListing {
  std::error_code error;
  std::vector<FolderEntry> entries;
};

/// readdir over a folder (a macOS path, mapped with paths::host), "." and ".." left out, in the system's order.
/// The scenario's `unreadable_entries` gives, per folder, the number of reads that fail with EIO before its real
/// entries, as damaged entries of a volume do; the listing goes on after them. A read the system itself fails
/// ends the listing with that error last (the next read would start at the same place). Thread-safe.
FolderListing read_folder(const std::filesystem::path& mac_path);

/// open(2) of a macOS path; the descriptor, or -1 with errno. Thread-safe.
int open(const std::filesystem::path& mac_path, int flags, mode_t mode = 0);
/// stat(2) and lstat(2) of a macOS path; 0, or -1 with errno. Thread-safe.
int stat(const std::filesystem::path& mac_path, struct ::stat* out);
int lstat(const std::filesystem::path& mac_path, struct ::stat* out);
/// chmod(2) of a macOS path; 0, or -1 with errno. Thread-safe.
int chmod(const std::filesystem::path& mac_path, mode_t mode);
/// unlink(2) of a macOS path (never a folder); 0, or -1 with errno. Thread-safe.
int unlink(const std::filesystem::path& mac_path);
/// remove(3) of a macOS path: a file or link unlinked, an empty folder removed; 0, or -1 with errno. Thread-safe.
int remove(const std::filesystem::path& mac_path);

/// renamex_np's flag that exchanges the two paths atomically (both must exist).
inline constexpr unsigned kRenameSwap = 2;
/// renamex_np(2) of two macOS paths: a plain rename, or with kRenameSwap an atomic exchange (renameat2 with
/// RENAME_EXCHANGE here); 0, or -1 with errno. Thread-safe.
int renamex_np(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags);

}  // namespace standin::posix
