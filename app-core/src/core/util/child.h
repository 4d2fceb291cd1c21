// Child processes on an executor: spawning with chosen standard descriptors, an awaitable exit, reading output lines.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/util/process.h"
#include "core/util/result.h"
#include "core/util/unique_fd.h"

namespace util {

namespace net = boost::asio;

/// One running child whose exit can be awaited on an executor. Dropping a Child that was not reaped kills it with
/// SIGKILL and reaps it (a short blocking wait). Used from one task at a time on the executor it was created with;
/// move-only.
class Child {
 public:
  /// `exited` watches a copy of the process's exit watch descriptor on the executor.
  Child(Process process, net::posix::stream_descriptor exited)
      : process_(std::move(process)), exited_(std::move(exited)) {}
  Child(Child&&) = default;
  Child& operator=(Child&&) = delete;

  pid_t pid() const { return process_.pid(); }

  /// Sends SIGKILL. Does nothing once the child has exited or was reaped.
  std::error_code kill() { return process_.kill(); }

  /// Reaps the child if it has exited, without waiting; none while it runs or once a wait failed (`wait_error`).
  std::optional<ExitStatus> try_wait() { return process_.try_wait(); }

  /// Waits asynchronously for the child to exit and reaps it; later calls return the same status. A wait the system
  /// fails (`Process::wait_error`) is the error, as is a failed watch of the executor. Cancellable through the
  /// awaiting coroutine. REQUIRES: the Child outlives the wait.
  net::awaitable<util::Result<ExitStatus, std::error_code>> wait();

  /// The exit status once reaped.
  const std::optional<ExitStatus>& status() const { return process_.status(); }
  /// The system's error once a wait failed; none otherwise.
  std::error_code wait_error() const { return process_.wait_error(); }

 private:
  Process process_;
  net::posix::stream_descriptor exited_;
};

/// Starts `path` (searched in PATH when it has no "/") with `args` in a process group of its own, with an empty
/// signal mask and SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD at their defaults. The child gets
/// `*child_ends[i]` as descriptor i and no other descriptor of the application: every descriptor above them is
/// closed in the child, since libraries (asio among them) open some without close-on-exec. On success the
/// application's copies of `child_ends` are closed. On failure no child is left running. `exec` runs the program
/// in the child (`SpawnOptions::exec`).
util::Result<Child, std::error_code> spawn_child(net::any_io_executor ex, const std::string& path,
                                                 std::span<const std::string> args,
                                                 std::span<UniqueFd* const> child_ends,
                                                 Exec exec = os::exec_searching_path);

/// Registers `fd` with the executor; the descriptor then owns it.
util::Result<net::posix::stream_descriptor, std::error_code> adopt(net::any_io_executor ex, UniqueFd fd);

/// Gets one line (with its "\n" when it had one); returns false to stop reading.
using RawLineSink = std::function<bool(std::string_view)>;

/// A line longer than this is handed on in pieces, so that output without line ends cannot grow without bound.
inline constexpr std::size_t kMaxLine = 64 * 1024;

/// Reads lines until end of file or a read error; a last line without "\n" is delivered too.
net::awaitable<void> read_lines(net::posix::stream_descriptor pipe, RawLineSink deliver);

}  // namespace util
