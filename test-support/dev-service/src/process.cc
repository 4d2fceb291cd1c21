/*
 * Starts child processes, exchanges data with them over pipes and finds unused loopback ports,
 * throwing std::system_error when a system call for the setup fails. Child::spawn gives one end of
 * each pipe to the child and keeps the other in the handle. Output that has been read gathers in
 * pending_, from which read_line cuts lines and read_stdout takes whatever is left. The function
 * run combines these steps under one time limit.
 */
#include "process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <tuple>
#include <utility>

namespace devsvc {
namespace {

// The default argument reads errno at the call, so a caller that cleans up first must save the
// value and pass it.
std::system_error os_error(const char* what, int err = errno) { return {err, std::system_category(), what}; }

// The exit code, or 128 plus the signal that ended the child.
std::optional<int> code_of(const std::optional<util::ExitStatus>& status) {
  // An absent status means that the child has not ended in time. A child ended by SIGKILL, signal
  // 9, gives 137.
  if (!status) return std::nullopt;
  return status->exited ? status->code : 128 + status->signal;
}

util::UniqueFd open_or_throw(const char* path, int flags, const char* what) {
  util::UniqueFd fd(::open(path, flags | O_CLOEXEC, 0644));
  if (!fd) throw os_error(what);
  return fd;
}

std::pair<util::UniqueFd, util::UniqueFd> pipe_or_throw() {
  auto pipe = util::make_pipe();
  if (!pipe) throw std::system_error(pipe.error(), "pipe2");
  return {std::move(pipe->read), std::move(pipe->write)};
}

}  // namespace

Child Child::spawn(const std::vector<std::string>& argv, ChildIo io) {
  if (argv.empty()) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "empty command");
  Child c;
  // These ends close when this function returns. If this process kept the write end of the output
  // pipe, a read would not see the end of output after the child has gone.
  util::UniqueFd child_in, child_out, child_err;
  if (io.stdin_pipe) {
    std::tie(child_in, c.stdin_) = pipe_or_throw();
  } else {
    child_in = open_or_throw("/dev/null", O_RDONLY, "open /dev/null");
  }
  if (io.capture_stdout) std::tie(c.stdout_, child_out) = pipe_or_throw();
  if (!io.stderr_file.empty()) {
    child_err = open_or_throw(io.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, "open stderr file");
  }
  auto process = util::spawn_process(
      {.argv = argv, .fds = {child_in.get(), child_out.get(), child_err.get()}, .die_with_parent = true});
  if (!process) throw std::system_error(process.error(), argv[0]);
  c.process_ = std::move(*process);
  return c;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) { return code_of(process_.wait_for(timeout)); }

void Child::signal(int sig) { process_.signal(sig); }

void Child::close_stdin() { stdin_.reset(); }

bool Child::read_some(std::chrono::steady_clock::time_point deadline) {
  // Without captured output this is false at once, so both readers below return without waiting.
  return stdout_ && util::read_some(stdout_.get(), deadline, pending_) == util::ReadOutcome::data;
}

std::string Child::read_stdout(std::chrono::milliseconds timeout) {
  // Fixed once, so a child that keeps writing cannot stretch the time limit.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (read_some(deadline)) {
  }
  return std::exchange(pending_, std::string());
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looks at buffered text first, since one read may bring several lines. A last line without a
    // line break stays in pending_, where read_stdout can still fetch it.
    if (auto eol = pending_.find('\n'); eol != std::string::npos) {
      std::string line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      return line;
    }
    if (!read_some(deadline)) return std::nullopt;
  }
}

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  Child child = Child::spawn(argv, {.capture_stdout = true, .stderr_file = {}});
  RunResult result;
  // Reads before waiting for the exit: a child that fills the pipe blocks until someone reads it,
  // and would not end.
  result.out = child.read_stdout(timeout);
  // With a limit of 1000 ms and 400 ms spent reading, 600 ms remain for the exit; an overrun is
  // raised to 0 below.
  auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  result.status = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
  return result;  // a child still running is killed by the destructor
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw os_error("socket");
  // The port stays 0, which makes bind choose a free one; getsockname then reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    throw os_error("bind", e);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace devsvc
