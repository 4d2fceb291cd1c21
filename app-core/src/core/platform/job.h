// Process ownership, as the engine, the transmitter and Direct mode ask the machine about it.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

/// Shared by reference counting among the shell, the engine, the transmitter and Direct mode. Implementations
/// hold no shared state; every operation is an independent call, safe from any thread.
class Job {
 public:
  virtual ~Job() = default;

  /// Sends the termination signal only when the process's command line shows our MediaMTX started with exactly
  /// `config_path`; otherwise does nothing. Failures are ignored. May block for a few seconds (it asks the
  /// system for the command line): call it on the blocking pool from asynchronous code.
  virtual void kill_if_ours(std::uint32_t pid, std::string_view config_path) const = 0;

  /// True when a process with this id exists, also when it belongs to another user.
  virtual bool alive(std::uint32_t pid) const = 0;
};

}  // namespace platform
