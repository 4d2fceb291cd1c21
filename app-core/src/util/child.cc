#include "util/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {  // glibc 2.36 declares these without C linkage for C++
#include <sys/pidfd.h>
}

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <vector>

extern char** environ;

namespace util {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

/// Moves `fd` above the child's `count` descriptors unless it already sits on its own `target`, so that no dup2
/// in the child overwrites a source another dup2 still needs.
std::error_code keep_clear(UniqueFd& fd, int target, int count) {
  if (fd.get() >= count || fd.get() == target) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, count);
  if (moved < 0) return last_error();
  fd.reset(moved);
  return {};
}

std::optional<ExitStatus> decode(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return ExitStatus{true, info.si_status, 0};
    case CLD_KILLED:
    case CLD_DUMPED:
      return ExitStatus{false, 0, info.si_status};
    default:
      return std::nullopt;
  }
}

/// Owns the spawn attributes and file actions for the duration of one spawn.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  /// Each `sources[i]` becomes descriptor `i` (dup2 of a descriptor onto itself clears its close-on-exec flag)
  /// and nothing above them stays open.
  std::error_code prepare(const std::vector<int>& sources) {
    sigset_t mask;
    sigemptyset(&mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
    int rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &mask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &defaults);
    const int count = static_cast<int>(sources.size());
    for (int target = 0; rc == 0 && target < count; ++target) {
      rc = posix_spawn_file_actions_adddup2(&actions_, sources[target], target);
    }
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, count);
    return rc == 0 ? std::error_code{} : std::error_code(rc, std::system_category());
  }

  util::Result<pid_t, std::error_code> run(const std::string& path, std::span<const std::string> args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, path.c_str(), &actions_, &attr_, argv.data(), environ);
    if (rc != 0) return util::Err{std::error_code(rc, std::system_category())};
    return pid;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

Child::~Child() {
  if (!pidfd_.is_open() || status_) return;
  kill();
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.native_handle()), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

std::error_code Child::kill() {
  if (status_ || !pidfd_.is_open()) return {};
  if (::pidfd_send_signal(pidfd_.native_handle(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) return last_error();
  return {};
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_ || !pidfd_.is_open()) return status_;
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.native_handle()), &info, WEXITED | WNOHANG) == 0 &&
      info.si_pid != 0) {
    status_ = decode(info);
  }
  return status_;
}

net::awaitable<util::Result<ExitStatus, std::error_code>> Child::wait() {
  for (;;) {
    if (auto s = try_wait()) co_return *s;
    // A pidfd becomes readable when its process exits.
    auto [ec] = co_await pidfd_.async_wait(net::posix::descriptor_base::wait_read, net::as_tuple(net::use_awaitable));
    if (ec) co_return util::Err{std::error_code(ec)};
  }
}

util::Result<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::Err{last_error()};
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

util::Result<net::posix::stream_descriptor, std::error_code> adopt(net::any_io_executor ex, UniqueFd fd) {
  net::posix::stream_descriptor d(ex);
  boost::system::error_code ec;
  d.assign(fd.get(), ec);
  if (ec) return util::Err{std::error_code(ec)};
  fd.release();
  return d;
}

util::Result<Child, std::error_code> spawn_child(net::any_io_executor ex, const std::string& path,
                                                 std::span<const std::string> args,
                                                 std::span<UniqueFd* const> child_ends) {
  const int count = static_cast<int>(child_ends.size());
  std::vector<int> sources;
  for (int target = 0; target < count; ++target) {
    if (auto ec = keep_clear(*child_ends[target], target, count)) return util::Err{ec};
    sources.push_back(child_ends[target]->get());
  }
  SpawnSetup setup;
  if (auto ec = setup.prepare(sources)) return util::Err{ec};
  auto pid = setup.run(path, args);
  if (!pid) return util::Err{pid.error()};
  // Only the child holds its ends now, so it sees end of file once the application closes its own.
  for (auto* end : child_ends) end->reset();

  // Until the pidfd is held, a failure kills and reaps by pid, which is still safe because nothing else reaps it.
  auto fail = [&](std::error_code ec) -> util::Result<Child, std::error_code> {
    ::kill(*pid, SIGKILL);
    while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return util::Err{ec};
  };
  const int pidfd = ::pidfd_open(*pid, 0);
  if (pidfd < 0) return fail(last_error());
  auto pid_desc = adopt(ex, UniqueFd(pidfd));
  if (!pid_desc) return fail(pid_desc.error());
  return Child(std::move(*pid_desc), *pid);
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return s;
}

net::awaitable<void> read_lines(net::posix::stream_descriptor pipe, RawLineSink deliver) {
  std::string buffer;
  for (;;) {
    auto dynamic = net::dynamic_buffer(buffer, kMaxLine);
    auto [ec, n] = co_await net::async_read_until(pipe, dynamic, '\n', net::as_tuple(net::use_awaitable));
    if (ec == net::error::not_found) {
      n = buffer.size();  // the cap was reached without a line end
    } else if (ec) {
      if (ec == net::error::eof && !buffer.empty()) deliver(buffer);
      co_return;
    }
    const bool more = deliver(std::string_view(buffer).substr(0, n));
    buffer.erase(0, n);
    if (!more) co_return;
  }
}

}  // namespace util
