// Child processes and loopback port helpers for the development service and its tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/util/process.h"
#include "core/util/unique_fd.h"

namespace devsvc {

/// How a child's standard streams are set up.
struct ChildIo {
  bool stdin_pipe = false;               // a pipe that Child::close_stdin closes; otherwise the null device
  bool capture_stdout = false;           // readable through Child::read_stdout and Child::read_line
  std::filesystem::path stderr_file;     // empty: inherit this process's standard error
};

/// A child process started by this process. The child is killed (SIGKILL) when the thread that started it ends,
/// and is killed and reaped when this handle is destroyed. Not thread-safe: one owner at a time.
class Child {
 public:
  // Starts argv[0] (looked up in PATH) with the given arguments. Throws std::system_error when it cannot start.
  static Child spawn(const std::vector<std::string>& argv, ChildIo io = {});

  Child(Child&& other) noexcept = default;
  Child& operator=(Child&& other) noexcept = default;

  pid_t pid() const { return process_.pid(); }

  // The exit status once the child has ended: its exit code, or 128 plus the signal that ended it. Waits at most
  // `timeout` (zero: just looks).
  std::optional<int> wait_for(std::chrono::milliseconds timeout);

  // Sends `sig` unless the child has already been reaped.
  void signal(int sig);

  // Everything the child writes to standard output until it closes it, or until `timeout` passes.
  std::string read_stdout(std::chrono::milliseconds timeout);
  // The next line of standard output without its line break, or nothing within `timeout` or at its end.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  // Closes the child's standard input pipe, so that it reads the end of input.
  void close_stdin();

 private:
  Child() = default;
  // Appends what arrives before `deadline`; false at the end of output or on time-out.
  bool read_some(std::chrono::steady_clock::time_point deadline);

  util::Process process_;
  util::UniqueFd stdin_;
  util::UniqueFd stdout_;
  std::string pending_;  // read from standard output, not yet handed out
};

/// What `run` gives back: the exit status (absent when the child had to be killed) and its standard output.
struct RunResult {
  std::optional<int> status;
  std::string out;
};

// Runs argv to completion and collects its standard output; kills it after `timeout`.
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// A loopback port that was free a moment ago, for programs that must be told their port in advance.
std::uint16_t free_port();

}  // namespace devsvc
