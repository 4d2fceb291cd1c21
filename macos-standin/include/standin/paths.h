#pragma once
// Where the fixed macOS paths live on this machine. The system tools, the Applications folder and the
// Homebrew FFmpeg keep their macOS names in everything the user sees and everything the application passes; the
// calls that execute or examine one (standin/posix.h) map it inside, as host() does, under the stand-in root.
#include <filesystem>

namespace standin::paths {

inline constexpr const char* kRootVariable = "CINDRAL_STANDIN_ROOT";

/// The stand-in root: the one set with set_root(), else CINDRAL_STANDIN_ROOT, else
/// "<TMPDIR or /tmp>/cindral-standin-<uid>". Both publish the root for the mapping a forked child makes (read at
/// start-up too). Thread-safe.
std::filesystem::path root();
void set_root(std::filesystem::path root);

/// The path on this machine for a macOS path: "/usr/bin/open", "/usr/bin/pbcopy", "/usr/bin/ditto",
/// "/usr/bin/codesign", "/usr/bin/xattr", "/usr/bin/plutil", "/opt/homebrew/bin/ffmpeg", and "/Applications"
/// with everything below it, move under the root (compared component by component); any other path is
/// returned as given.
std::filesystem::path host(const std::filesystem::path& mac_path);
/// The macOS name of a path on this machine (the inverse of host); paths outside the mapped ones unchanged.
std::filesystem::path mac(const std::filesystem::path& host_path);

}  // namespace standin::paths
