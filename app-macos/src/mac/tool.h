// Running the system's tools as child processes: no shell, chosen standard streams, every other descriptor closed
// in the child (sockets of the async runtime are not close-on-exec). Spawning itself is util::spawn_process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/util/result.h"

namespace tool {

/// Descriptors the child gets as standard input, output and error; -1 inherits ours. Borrowed, not closed.
struct Stdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

/// Starts `exe` with argv[0] = `name` (the name the user knows it by) and `args`, in our environment. Returns the
/// child's pid; the caller must reap it.
util::Result<pid_t, std::error_code> spawn(const std::filesystem::path& exe, const std::string& name,
                                           const std::vector<std::string>& args, Stdio stdio);

/// Waits for the child and returns its raw wait status (retrying on EINTR).
util::Result<int, std::error_code> wait(pid_t pid);

/// Reaps the child on a detached thread, for children nobody waits for.
void reap_later(pid_t pid);

/// Reads the descriptor (a child's output pipe) to its end, retrying on EINTR; a read error ends it early.
std::string read_all(int fd);

/// The wait status as a person reads it: "exit status: 3" or "signal: 9".
std::string describe(int status);

}  // namespace tool
