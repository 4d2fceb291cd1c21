// Process ownership on this machine: whether a process exists, and stopping a MediaMTX left behind by an earlier
// run without ever signalling a process that is not one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/job.h"

namespace job {

/// Carries no state; shared by the engine, the transmitter and Direct mode. Safe from any thread.
class Job final : public platform::Job {
 public:
  /// True when `kill(pid, 0)` succeeds or fails with EPERM (a process of another user). Ids of 0 and above
  /// INT32_MAX are refused (false): kill would take them for a process group or for every process.
  bool alive(uint32_t pid) const override;

  /// Sends SIGTERM only when `ps` shows that the process is a MediaMTX started with exactly `config_path`
  /// (`direct::command_is_ours`). Blocks while `ps` runs (at most a few seconds); run it on a blocking pool from
  /// asynchronous code. Refuses the same ids as `alive`; reports nothing.
  void kill_if_ours(uint32_t pid, std::string_view config_path) const override;
};

/// The command line that `ps -ww -p PID -o command=` prints, as text with invalid UTF-8 replaced (empty for a
/// process that does not exist), or nothing when `ps` cannot be run or does not finish within 5 seconds.
std::optional<std::string> command_line(uint32_t pid);

}  // namespace job
