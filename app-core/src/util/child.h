// Child processes: spawning with chosen standard descriptors, a pidfd-held handle, and reading output lines.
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

#include "util/result.h"
#include "util/unique_fd.h"

namespace util {

namespace net = boost::asio;

/// How a child ended: a normal exit with its code, or the signal that ended it. Passive value.
struct ExitStatus {
  bool exited = false;  ///< true for a normal exit (then `code` is meaningful), false when a signal ended it
  int code = 0;
  int signal = 0;
  bool operator==(const ExitStatus&) const = default;
};

/// One running child, held through a pidfd so that a reaped child is never signalled (its pid may be reused).
/// Dropping a Child that was not reaped kills it with SIGKILL and reaps it (a short blocking wait).
/// Used from one task at a time on the executor it was created with; move-only.
class Child {
 public:
  Child(net::posix::stream_descriptor pidfd, pid_t pid) : pidfd_(std::move(pidfd)), pid_(pid) {}
  Child(Child&&) = default;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  /// Sends SIGKILL. Does nothing once the child has exited or was reaped.
  std::error_code kill();

  /// Reaps the child if it has exited, without waiting.
  std::optional<ExitStatus> try_wait();

  /// Waits asynchronously for the child to exit and reaps it; later calls return the same status.
  /// Cancellable through the awaiting coroutine. REQUIRES: the Child outlives the wait.
  net::awaitable<util::Result<ExitStatus, std::error_code>> wait();

  /// The exit status once reaped.
  const std::optional<ExitStatus>& status() const { return status_; }

 private:
  net::posix::stream_descriptor pidfd_;
  pid_t pid_;
  std::optional<ExitStatus> status_;
};

/// Both ends of one close-on-exec pipe.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
util::Result<Pipe, std::error_code> make_pipe();

/// Starts `path` (searched in PATH when it has no "/") with `args` in a process group of its own, with an empty
/// signal mask and SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD at their defaults. The child gets
/// `*child_ends[i]` as descriptor i and no other descriptor of the application: every descriptor above them is
/// closed in the child, since libraries (asio among them) open some without close-on-exec. On success the
/// application's copies of `child_ends` are closed. On failure no child is left running.
util::Result<Child, std::error_code> spawn_child(net::any_io_executor ex, const std::string& path,
                                                 std::span<const std::string> args,
                                                 std::span<UniqueFd* const> child_ends);

/// Registers `fd` with the executor; the descriptor then owns it.
util::Result<net::posix::stream_descriptor, std::error_code> adopt(net::any_io_executor ex, UniqueFd fd);

/// Gets one line (with its "\n" when it had one); returns false to stop reading.
using RawLineSink = std::function<bool(std::string_view)>;

/// A line longer than this is handed on in pieces, so that output without line ends cannot grow without bound.
inline constexpr std::size_t kMaxLine = 64 * 1024;

/// Reads lines until end of file or a read error; a last line without "\n" is delivered too.
net::awaitable<void> read_lines(net::posix::stream_descriptor pipe, RawLineSink deliver);

/// The text without white space at its end.
std::string_view trim_end(std::string_view s);

}  // namespace util
