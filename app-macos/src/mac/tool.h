// Running the system's tools as child processes: their macOS paths, named once here; no shell, chosen standard
// streams, every other descriptor closed in the child (sockets of the async runtime are not close-on-exec).
// Spawning itself is util::spawn_process; the child is held as a util::Process.
#pragma once

#include <string>
#include <system_error>
#include <vector>

#include "core/util/process.h"
#include "core/util/result.h"

namespace tool {

/// The system tools the application runs, by their macOS paths.
inline constexpr const char* kOpen = "/usr/bin/open";
inline constexpr const char* kPbcopy = "/usr/bin/pbcopy";
inline constexpr const char* kDitto = "/usr/bin/ditto";
inline constexpr const char* kCodesign = "/usr/bin/codesign";
inline constexpr const char* kXattr = "/usr/bin/xattr";
inline constexpr const char* kPlutil = "/usr/bin/plutil";

/// Descriptors the child gets as standard input, output and error; -1 inherits ours. Borrowed, not closed.
struct Stdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

/// Starts `program` (a macOS path, or a name searched in PATH) with argv[0] = `program` and `args`, in our
/// environment, through standin::posix::execvpe. The caller waits for the child (`util::Process::wait`) or hands it
/// to `reap_later`; a Process dropped unreaped is killed.
util::Result<util::Process, std::error_code> spawn(const std::string& program, const std::vector<std::string>& args,
                                                   Stdio stdio);

/// For a child nobody waits for: it runs on to its end and is then reaped by the one thread that reaps every
/// child handed over here, so it leaves no zombie behind. Thread-safe.
void reap_later(util::Process process);

}  // namespace tool
