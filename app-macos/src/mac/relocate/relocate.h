// First open in windowed mode: keep one running instance, make a translocated copy of an installed application
// reopen the installed bundle, and offer to move a bundle that runs outside the Applications folders into one
// (a refusal is remembered for that location in the "no-move" marker).
//
// Threads: the main thread, before the window is shown; the system tools are waited for synchronously and the
// alerts run their own modal loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/util/result.h"

namespace relocate {

namespace fs = std::filesystem;

inline constexpr const char* kHandoff = "TESSARO_HANDOFF";

/// Where App Translocation copied `bundle` from; `bundle` itself when it was not translocated or a query fails.
fs::path original(const fs::path& bundle);

/// True when `a` and `b` name the same path component by component (doubled or trailing separators do not count).
bool same_path(const fs::path& a, const fs::path& b);

/// Runs every step; true means another process now serves the user and this one must exit with code 0.
bool first_open(const fs::path& bundle, const fs::path& original);

/// A modal alert made frontmost; true when the first button was chosen. An empty `second` adds no second button.
bool ask(const std::string& message, const std::string& informative, const std::string& first,
         const std::optional<std::string>& second);

/// Opens a new copy of the application at `path` with TESSARO_HANDOFF=1 and waits for "open"; failures ignored.
void reopen(const fs::path& path);

/// Copies `source` into a work folder beside `destination`, checks its signature, clears its quarantine and puts
/// it in place; on success removes `source`. The error is the text for the failure alert.
util::Result<util::Unit> move_to(const fs::path& source, const fs::path& destination);

/// The bundle's CFBundleShortVersionString (through plutil) as numbers; none when it cannot be read.
std::optional<std::vector<std::uint32_t>> version(const fs::path& bundle);

/// True when the copy at `destination` is at least as new as `running` (an unreadable running version defers to
/// a readable installed one; an unreadable installed version never keeps).
bool keeps_installed(const fs::path& destination, const fs::path& running);

/// Whether `path` is one of the marker's lines, byte for byte. A missing marker holds none, and so does anything
/// other than a regular file at its path (a symbolic link included), which is not read, and a marker another user
/// could have written (util::trust_problem under paths::trust).
bool declined(const fs::path& marker, const fs::path& path);
/// Appends `path` and a newline to the marker, creating it (0644 before the umask) and its folder; errors ignored.
/// Something other than a regular file at the marker's path (a symbolic link included), a file with another name
/// too (a hard link), or a marker another user could have written, is left as it is and nothing is written.
void remember(const fs::path& marker, const fs::path& path);

/// The text as the platform's string, made from its UTF-8 bytes; a text holding a NUL byte becomes empty.
std::string ns(const std::string& text);

}  // namespace relocate
