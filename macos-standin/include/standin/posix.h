#pragma once
// POSIX calls as the application makes them on macOS, with macOS paths: the ones that name a program or a file at
// one of the system's fixed places find it where this machine keeps it (the mapping of paths::host), and the ones
// whose answer the scenario decides (the tests run as root, where permission checks never refuse, so a folder the
// scenario lists as read-only is refused here as a user's process would be).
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
/// `faults.sync_failures` makes the next calls fail with EIO. Journal: full_fsync (the descriptor's path, or
/// "failed" when refused). Thread-safe.
int full_fsync(int fd);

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

}  // namespace standin::posix
