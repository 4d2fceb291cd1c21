#pragma once
// POSIX calls whose answer the scenario decides on this machine: the tests run as root, where permission checks
// never refuse, so a folder the scenario lists as read-only is refused here as a user's process would be.
#include <filesystem>

namespace standin::posix {

/// access(path, W_OK) == 0 for a macOS path (mapped with paths::host): false when the scenario lists the folder
/// in `read_only_folders` (compared component by component), else the system's answer. Thread-safe.
bool access_writable(const std::filesystem::path& mac_path);

}  // namespace standin::posix
