// Starting child processes and holding them through their exit watch (`os::ExitWatch`): the one place every part of
// the tree spawns from. Blocking calls, with time-outs or to the end; util/child.h adds the asynchronous wait on top.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/os/exec.h"
#include "core/os/exit_watch.h"
#include "core/util/exit_status.h"
#include "core/util/result.h"
#include "core/util/unique_fd.h"

namespace util {

/// What replaces a forked child's image, with `os::exec_searching_path`'s shape and meaning (a `file` without "/" is
/// searched in PATH; returns only on failure, with errno). It runs between fork and exec in a child of a
/// multithreaded process, so it must be async-signal-safe. The platform may hand in its own, which finds its
/// programs where they are kept.
using Exec = int (*)(const char* file, char* const argv[], char* const envp[]);

/// What a new process is started with. Passive value; the descriptors in `fds` are borrowed.
struct SpawnOptions {
  /// argv[0] is the name the child sees; it is also the program to run unless `program` is set. A program without
  /// "/" is searched in PATH.
  std::vector<std::string> argv{};
  std::string program{};
  /// fds[i] becomes the child's descriptor i; -1 leaves the child ours. Every descriptor from max(3, fds.size()) on
  /// is closed in the child, since libraries (asio among them) open some without close-on-exec.
  std::vector<int> fds{};
  /// Changes to this process's environment for the child: a value sets the variable, none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  /// A process group of its own (whose id is the child's pid), so that the group can be signalled as one.
  bool own_process_group = false;
  /// SIGKILL to the child when the thread that started it ends, where the system offers that
  /// (`os::die_with_parent`).
  bool die_with_parent = false;
  /// Runs the program in the child.
  Exec exec = os::exec_searching_path;
};

/// One child process held through its exit watch, so that a reaped child is never signalled (its pid may be reused).
/// A wait that fails (any error but an interruption; ECHILD when the system reaped the child itself, as it does
/// while SIGCHLD is ignored) ends the hold: `wait_error` tells it from then on, no status ever comes, nothing is
/// signalled, and the waits return at once. Destroying a Process that was neither reaped nor failed kills it with
/// SIGKILL and reaps it (a blocking wait of at most 10 s). A default-constructed Process holds nothing. Move-only;
/// one owner at a time.
class Process {
 public:
  Process() = default;
  explicit Process(os::ExitWatch watch) : watch_(std::move(watch)) {}
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  ~Process();

  pid_t pid() const { return watch_.pid(); }
  /// Readable once the child has exited; owned by this Process.
  int exit_fd() const { return watch_.fd(); }

  /// Sends `sig`. Does nothing once the child was reaped or a wait failed.
  std::error_code signal(int sig);
  std::error_code kill();

  /// Reaps the child if it has exited, without waiting. None while it runs, and none once a wait failed: then
  /// `wait_error` is set, which a caller that waits must check.
  std::optional<ExitStatus> try_wait();
  /// Waits up to `limit` for the child to exit (zero: just looks) and reaps it; none as `try_wait` says.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  /// Waits for the child to exit, however long it takes, and reaps it (an interrupted wait is made again); later
  /// calls return the same status, or the same error. The error is the system's; a Process that holds nothing
  /// gives ECHILD.
  util::Result<ExitStatus, std::error_code> wait();
  /// The exit status once reaped.
  const std::optional<ExitStatus>& status() const { return status_; }
  /// The system's error once a wait failed (the child is then out of reach); none otherwise.
  std::error_code wait_error() const { return wait_error_; }

 private:
  void end();
  /// Whether the child is still to be waited for: held, not reaped, no wait failed.
  bool waitable() const { return watch_ && !status_ && !wait_error_; }

  os::ExitWatch watch_;
  std::optional<ExitStatus> status_;
  std::error_code wait_error_;
};

/// Both ends of one close-on-exec pipe.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
util::Result<Pipe, std::error_code> make_pipe();

/// Asks for a pipe buffer of up to `bytes` (halving the request while the system refuses it, never below what the
/// pipe has) where the platform lets a program size its pipes; elsewhere nothing changes. Returns the pipe's
/// capacity afterwards, or 0 where the platform cannot tell.
std::size_t enlarge_pipe(int fd, std::size_t bytes);

/// Starts a process as `options` say, with an empty signal mask and SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT and
/// SIGCHLD at their defaults. A program that cannot be run (missing, not executable) fails here with its errno,
/// and then no child is left running. A child the system reaped before it could be held (ESRCH) is an error too,
/// and then nothing is signalled or waited for by its pid, which may name another process by then.
util::Result<Process, std::error_code> spawn_process(const SpawnOptions& options);

/// What one `read_some` did.
enum class ReadOutcome { data, end, stopped };

/// Appends to `into` what `fd` has, waiting until `deadline` for something to arrive: `data` when some was read,
/// `end` at end of file, `stopped` on time-out or a read error.
ReadOutcome read_some(int fd, std::chrono::steady_clock::time_point deadline, std::string& into);

}  // namespace util
