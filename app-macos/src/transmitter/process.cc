#include "transmitter/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {  // glibc 2.36 declares these without C linkage for C++
#include <sys/pidfd.h>
}

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <functional>
#include <vector>

#include "util/utf8.h"

extern char** environ;

namespace transmitter::process {

namespace {

using util::UniqueFd;

std::error_code last_error() { return {errno, std::system_category()}; }

/// A line longer than this is handed on in pieces, so that output without line ends cannot grow without bound.
constexpr std::size_t kMaxLine = 64 * 1024;

/// Both ends of one close-on-exec pipe.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

util::Result<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::Err{last_error()};
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

/// Moves `fd` above the child's standard descriptors and descriptor 3 unless it already sits on its own
/// `target`, so that no dup2 in the child overwrites a source another dup2 still needs.
std::error_code keep_clear(UniqueFd& fd, int target) {
  if (fd.get() > 3 || fd.get() == target) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 4);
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

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return s;
}

/// Gets one line (with its "\n" when it had one); returns false to stop reading.
using RawLineSink = std::function<bool(std::string_view)>;

/// Reads lines of at most kMaxLine bytes until end of file or a read error; a last line without "\n" is
/// delivered too.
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

net::awaitable<void> read_progress(net::posix::stream_descriptor pipe, LineSink sink) {
  RawLineSink deliver = [&sink](std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return sink(util::replace_invalid_utf8(line));
  };
  co_await read_lines(std::move(pipe), std::move(deliver));
}

net::awaitable<void> read_errors(net::posix::stream_descriptor pipe, ErrorSink sink) {
  RawLineSink deliver = [&sink](std::string_view line) {
    const std::string text = util::replace_invalid_utf8(line);
    sink(std::string(trim_end(text)));
    return true;
  };
  co_await read_lines(std::move(pipe), std::move(deliver));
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

  /// The child leads a new process group, starts with an empty signal mask and default dispositions, gets
  /// each `sources[i]` as descriptor `i` (dup2 of a descriptor onto itself clears its close-on-exec flag) and
  /// nothing above them.
  std::error_code prepare(const std::array<int, 4>& sources) {
    sigset_t mask;
    sigemptyset(&mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
    int rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &mask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &defaults);
    for (int target = 0; rc == 0 && target < 4; ++target) {
      rc = posix_spawn_file_actions_adddup2(&actions_, sources[target], target);
    }
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 4);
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

/// Registers `fd` with the executor; the descriptor then owns it.
util::Result<net::posix::stream_descriptor, std::error_code> adopt(net::any_io_executor ex, UniqueFd fd) {
  net::posix::stream_descriptor d(ex);
  boost::system::error_code ec;
  d.assign(fd.get(), ec);
  if (ec) return util::Err{std::error_code(ec)};
  fd.release();
  return d;
}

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

util::Result<Spawned, std::error_code> spawn(net::any_io_executor ex, const std::string& path,
                                             std::span<const std::string> args, LineSink on_progress,
                                             ErrorSink on_error) {
  auto video = make_pipe();
  if (!video) return util::Err{video.error()};
  auto in = make_pipe();
  if (!in) return util::Err{in.error()};
  auto out = make_pipe();
  if (!out) return util::Err{out.error()};
  auto err = make_pipe();
  if (!err) return util::Err{err.error()};

  std::array<UniqueFd*, 4> child_ends{&in->read, &out->write, &err->write, &video->read};
  for (int target = 0; target < 4; ++target) {
    if (auto ec = keep_clear(*child_ends[target], target)) return util::Err{ec};
  }
  SpawnSetup setup;
  if (auto ec = setup.prepare({in->read.get(), out->write.get(), err->write.get(), video->read.get()})) {
    return util::Err{ec};
  }
  auto pid = setup.run(path, args);
  if (!pid) return util::Err{pid.error()};
  // Only the child holds its ends now, so it sees end of file once the application closes its own.
  for (auto* end : child_ends) end->reset();

  // The child exists from here on: any failure below must kill and reap it by pid, which is still safe
  // because nothing else reaps it.
  auto fail = [&](std::error_code ec) -> util::Result<Spawned, std::error_code> {
    ::kill(*pid, SIGKILL);
    while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return util::Err{ec};
  };
  const int pidfd = ::pidfd_open(*pid, 0);
  if (pidfd < 0) return fail(last_error());
  auto pid_desc = adopt(ex, UniqueFd(pidfd));
  if (!pid_desc) return fail(pid_desc.error());
  Child child(std::move(*pid_desc), *pid);  // from here the Child kills and reaps on failure

  auto stdin_pipe = adopt(ex, std::move(in->write));
  if (!stdin_pipe) return util::Err{stdin_pipe.error()};
  auto stdout_pipe = adopt(ex, std::move(out->read));
  if (!stdout_pipe) return util::Err{stdout_pipe.error()};
  auto stderr_pipe = adopt(ex, std::move(err->read));
  if (!stderr_pipe) return util::Err{stderr_pipe.error()};

  net::co_spawn(ex, read_progress(std::move(*stdout_pipe), std::move(on_progress)), net::detached);
  net::co_spawn(ex, read_errors(std::move(*stderr_pipe), std::move(on_error)), net::detached);
  return Spawned{std::move(child), std::move(*stdin_pipe), std::move(video->write)};
}

}  // namespace transmitter::process
