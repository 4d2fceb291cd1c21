// What no other user of the machine can have written: the folders the program makes, and the check of a path
// before the program reads or runs what stands there. A path is judged as OpenSSH's StrictModes judges its own
// files: the file and every folder above it must be this user's or root's and writable by neither group nor others.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace util {

/// Where the program's own files are judged. Passive value.
struct Trust {
  // HOME, or with HOME unset the per-user folder in the shared temporary folder; empty: nothing is judged.
  std::filesystem::path top;
  // `top` is that per-user folder: it is judged by `private_problem` too, and made private
  // (`make_private_folder`) before anything is written under it.
  bool private_top = false;
  bool operator==(const Trust&) const = default;
};

/// `mkdir -p`: makes `path` and its missing parents, each with mode 0755 before the umask, so that no folder made
/// here can be written by group or others whatever the umask. What exists is left as it is (a link to a folder
/// counts as the folder). The error is the system's; never throws.
std::error_code make_folders(const std::filesystem::path& path);

/// Empty when `path` lies outside `trust.top` (the user's own choice, not judged) or when only this user or root
/// can have written what stands there: `path` (while it does not exist, the nearest folder above it that does)
/// and every folder above it up to and including the top are owned by this user or root and writable by neither
/// group nor others (sticky bit or not). Links are resolved first and the real path is walked; when it leads out
/// of the (real) top, the walk goes up to "/". Otherwise the problem: which folder or file, why, and the fix (for a
/// private top that is not private, `private_problem`). Reads file metadata only; thread-safe.
std::string trust_problem(const std::filesystem::path& path, const Trust& trust);

}  // namespace util
