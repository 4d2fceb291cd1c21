// MediaMTX processes and files left behind by an instance of the application that died, and the test of whether
// a process is a MediaMTX that this application started.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/direct/files.h"

namespace direct {

/// Files of a dead owner: its process id and, when its pid file held one, its MediaMTX child's.
struct Orphan {
  uint32_t owner = 0;
  std::optional<uint32_t> child;
  bool operator==(const Orphan&) const = default;
};

/// An unsigned 32-bit decimal number: digits only after an optional leading "+", no overflow.
std::optional<uint32_t> parse_pid(std::string_view text);

/// The owner id in a configuration file name "mediamtx-{id}.yml", or nothing for any other name.
std::optional<uint32_t> owner_of(std::string_view file_name);

/// Scans the folder, in listing order, for configuration files whose owner is neither `self` nor `alive`, and
/// reads each one's pid file (white space around the number allowed). An unreadable folder gives nothing.
std::vector<Orphan> orphans(const std::filesystem::path& folder, uint32_t self,
                            const std::function<bool(uint32_t)>& alive);

/// Whether a process is a MediaMTX this application started with `config_path`, by its command line (the
/// platform's `kill_if_ours` asks before it signals an orphan's child). True only when the command line, with
/// trailing white space removed, is longer than the path, ends with a space and then the path, and the last
/// "/"-separated segment of what precedes that space is at least 8 bytes long and begins with "mediamtx".
/// `config_path` may hold invalid UTF-8; it is compared with it replaced.
bool command_is_ours(std::string_view command_line, std::string_view config_path);

/// Finds the orphans of the folder, then for each: stops its MediaMTX child through `job.kill_if_ours` (which
/// signals only a MediaMTX started with that owner's configuration file) and removes the owner's configuration
/// and pid files. Errors are ignored. Does nothing in a folder that is not `trusted`.
/// `Job` offers `bool alive(uint32_t) const` and `void kill_if_ours(uint32_t, std::string_view) const`; this
/// blocks while the ownership test runs.
template <class Job>
void clean_orphans(const Folder& folder, const Job& job, uint32_t self) {
  if (!trusted(folder)) return;
  const auto found = orphans(folder.path, self, [&job](uint32_t pid) { return job.alive(pid); });
  for (const auto& o : found) {
    const auto config = config_file(folder.path, o.owner);
    if (o.child) job.kill_if_ours(*o.child, config.string());
    std::error_code ec;
    std::filesystem::remove(config, ec);
    std::filesystem::remove(pid_file(folder.path, o.owner), ec);
  }
}

}  // namespace direct
