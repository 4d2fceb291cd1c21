#include "process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

namespace devsvc {
namespace {

std::system_error os_error(const char* what, int err = errno) { return {err, std::system_category(), what}; }

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(char* const* argv, int out_fd, int err_fd, int report_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in >= 0) ::dup2(in, 0);
  if (out_fd >= 0) ::dup2(out_fd, 1);
  if (err_fd >= 0) ::dup2(err_fd, 2);
  ::execvp(argv[0], argv);
  int err = errno;
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Child Child::spawn(const std::vector<std::string>& argv, ChildIo io) {
  if (argv.empty()) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "empty command");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int out[2] = {-1, -1};
  if (io.capture_stdout && ::pipe2(out, O_CLOEXEC) != 0) throw os_error("pipe2");
  int err_fd = -1;
  if (!io.stderr_file.empty()) {
    err_fd = ::open(io.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err_fd < 0) {
      int e = errno;
      close_fd(out[0]);
      close_fd(out[1]);
      throw os_error("open stderr file", e);
    }
  }
  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw os_error("pipe2");

  // fork rather than posix_spawn: only a forked child can ask to die with its parent (PR_SET_PDEATHSIG).
  pid_t pid = ::fork();
  if (pid == 0) exec_child(args.data(), out[1], err_fd, report[1]);
  int fork_errno = errno;
  ::close(report[1]);
  close_fd(out[1]);
  if (err_fd >= 0) ::close(err_fd);
  if (pid < 0) {
    ::close(report[0]);
    close_fd(out[0]);
    throw os_error("fork", fork_errno);
  }
  int child_errno = 0;
  ssize_t n;
  do n = ::read(report[0], &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);

  Child c;
  c.pid_ = pid;
  c.pidfd_ = pidfd_open(pid);
  c.stdout_fd_ = out[0];
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    c.wait_for(std::chrono::seconds(5));
    throw os_error(argv[0].c_str(), child_errno);
  }
  return c;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (pid_ > 0 && !status_) {
    signal(SIGKILL);
    wait_for(std::chrono::seconds(10));
  }
  close_fd(pidfd_);
  close_fd(stdout_fd_);
  pid_ = -1;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int r = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
      if (r >= 0 || errno != EINTR) break;
    }
  }
  int st = 0;
  pid_t r;
  do r = ::waitpid(pid_, &st, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = decode_status(st);
  return status_;
}

void Child::signal(int sig) {
  // The pidfd names this very process even if its pid were reused; fall back to kill() without it.
  if (status_ || pid_ <= 0) return;
  if (pidfd_ >= 0)
    ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
  else
    ::kill(pid_, sig);
}

std::string Child::read_stdout(std::chrono::milliseconds timeout) {
  std::string out;
  if (stdout_fd_ < 0) return out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{stdout_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  Child child = Child::spawn(argv, {.capture_stdout = true, .stderr_file = {}});
  RunResult result;
  result.out = child.read_stdout(timeout);
  auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  result.status = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
  return result;  // a child still running is killed by the destructor
}

bool tcp_listening(std::uint16_t port) {
  // Lines look like "  1: 0100007F:1F90 00000000:0000 0A ...": local address, remote address, state (0A: listen).
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  char any[32];
  std::snprintf(any, sizeof any, "00000000:%04X", port);
  while (std::getline(in, line)) {
    char local[64], remote[64], state[8];
    if (std::sscanf(line.c_str(), " %*[^:]: %63s %63s %7s", local, remote, state) != 3) continue;
    if ((std::strcmp(local, want) == 0 || std::strcmp(local, any) == 0) && std::strcmp(state, "0A") == 0)
      return true;
  }
  return false;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw os_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    throw os_error("bind", e);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace devsvc
