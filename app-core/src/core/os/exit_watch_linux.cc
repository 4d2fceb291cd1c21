// Linux: the exit watch is a pidfd. It names the process itself rather than its pid, so a signal sent through it
// never reaches a process that took the pid over, and it becomes readable when the process exits.
#include "core/os/exit_watch.h"

#include <signal.h>
#include <sys/wait.h>

extern "C" {  // glibc 2.36 declares these without C linkage for C++
#include <sys/pidfd.h>
}

#include <cerrno>

#include "core/util/system_error.h"

namespace os {

namespace {

std::optional<util::ExitStatus> decode_exit(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return util::ExitStatus{true, info.si_status, 0};
    case CLD_KILLED:
    case CLD_DUMPED:
      return util::ExitStatus{false, 0, info.si_status};
    default:
      return std::nullopt;
  }
}

}  // namespace

util::Result<ExitWatch, std::error_code> ExitWatch::open(pid_t pid) {
  const int fd = ::pidfd_open(pid, 0);
  if (fd < 0) return util::Err{util::last_error()};
  return ExitWatch(pid, util::UniqueFd(fd));
}

std::error_code ExitWatch::signal(int sig) const {
  if (::pidfd_send_signal(fd_.get(), sig, nullptr, 0) != 0 && errno != ESRCH) return util::last_error();
  return {};
}

util::Result<std::optional<util::ExitStatus>, std::error_code> ExitWatch::try_reap() const {
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(fd_.get()), &info, WEXITED | WNOHANG) != 0) {
    if (errno == EINTR) return std::optional<util::ExitStatus>();
    return util::Err{util::last_error()};
  }
  if (info.si_pid == 0) return std::optional<util::ExitStatus>();
  return decode_exit(info);
}

util::Result<util::ExitStatus, std::error_code> ExitWatch::reap() const {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(fd_.get()), &info, WEXITED) == 0) {
      if (auto status = decode_exit(info)) return *status;
    } else if (errno != EINTR) {
      return util::Err{util::last_error()};
    }
  }
}

}  // namespace os
