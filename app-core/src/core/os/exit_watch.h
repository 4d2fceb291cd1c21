// A child process's exit watch: the handle through which a child is signalled, seen to exit and reaped, so that its
// pid, which the system may give to another process once the child is reaped, is never used to reach it. Each
// system implements it in exit_watch_<system>.cc (Linux: a process descriptor; macOS would use a kqueue watching
// the process, EVFILT_PROC, and waitpid).
#pragma once

#include <sys/types.h>

#include <optional>
#include <system_error>
#include <utility>

#include "core/util/exit_status.h"
#include "core/util/result.h"
#include "core/util/unique_fd.h"

namespace os {

/// Holds one child of this process until it is reaped. A default-constructed watch holds nothing. Move-only; one
/// owner at a time, used from one thread at a time.
class ExitWatch {
 public:
  /// Watches `pid`, a child of this process that nobody has reaped. ESRCH means the child is gone already (the
  /// system reaps children itself while SIGCHLD is ignored): its pid may name another process by now.
  static util::Result<ExitWatch, std::error_code> open(pid_t pid);

  ExitWatch() = default;
  ExitWatch(ExitWatch&& o) noexcept : pid_(std::exchange(o.pid_, -1)), fd_(std::move(o.fd_)) {}
  ExitWatch& operator=(ExitWatch&& o) noexcept {
    pid_ = std::exchange(o.pid_, -1);
    fd_ = std::move(o.fd_);
    return *this;
  }

  explicit operator bool() const { return static_cast<bool>(fd_); }
  /// The child's pid, for display and process groups (-1 when the watch holds nothing); never for signals.
  pid_t pid() const { return pid_; }
  /// Readable once the child has exited, for poll or an event loop; owned by the watch.
  int fd() const { return fd_.get(); }

  /// Sends `sig` to the child; a child that has ended is no error. Reaches no other process, even once reaped.
  std::error_code signal(int sig) const;

  /// Reaps the child if it has exited: its status; none while it runs (or when the look was interrupted); or the
  /// system's error of the wait (ECHILD when the system has reaped the child itself).
  util::Result<std::optional<util::ExitStatus>, std::error_code> try_reap() const;

  /// Waits for the child to exit, however long it takes, and reaps it (an interrupted wait is made again); or the
  /// system's error of the wait.
  util::Result<util::ExitStatus, std::error_code> reap() const;

 private:
  ExitWatch(pid_t pid, util::UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}

  pid_t pid_ = -1;
  util::UniqueFd fd_;
};

}  // namespace os
