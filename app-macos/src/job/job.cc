/*
 * Checks whether a process exists and terminates it only if its command line shows it to be ours.
 * The command line comes from running `ps` with its output on a pipe, read under one deadline and
 * a size bound, after which exactly that child is reaped. A failure to start, a timeout or a read
 * error gives no command line, and then no signal is sent.
 */
#include "job/job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>
#include <utility>

#include "direct/ownership.h"
#include "util/lossy_utf8.h"

extern char** environ;

namespace job {
namespace {

constexpr auto kPsTimeout = std::chrono::seconds(5);
constexpr size_t kMaxOutput = 1 << 20;

// Ids that kill(2) reads as a single process; 0 and negative ids (what a u32 above INT32_MAX becomes) name groups.
bool single_process(uint32_t pid) { return pid != 0 && pid <= static_cast<uint32_t>(INT32_MAX); }

// Closes its descriptor on every return path; -1 means there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits for exactly this child until the deadline, then kills it; true when it had exited by itself.
bool reap(pid_t child, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(child, &status, WNOHANG);
    // An error other than EINTR also ends the wait, since there is no such child left to collect.
    if (r == child || (r < 0 && errno != EINTR)) return true;
    if (r == 0 && std::chrono::steady_clock::now() >= deadline) break;
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(child, SIGKILL);
  // Collects the killed child so that it does not remain a zombie.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

}  // namespace

bool Job::alive(uint32_t pid) const {
  if (!single_process(pid)) return false;
  // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but may
  // not be signalled by this user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void Job::kill_if_ours(uint32_t pid, std::string_view config_path) const {
  if (!single_process(pid)) return;
  // A pid can be reused by an unrelated process, so the command line is checked before the signal.
  auto line = command_line(pid);
  if (line && direct::command_is_ours(*line, config_path)) ::kill(static_cast<pid_t>(pid), SIGTERM);
}

std::optional<std::string> command_line(uint32_t pid) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd read_end{fds[0]}, write_end{fds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A spawned child inherits blocked and ignored signals; `ps` starts with none blocked and
  // SIGPIPE at its default.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string id = std::to_string(pid);
  char ps[] = "ps", ww[] = "-ww", p[] = "-p", o[] = "-o", format[] = "command=";
  char* argv[] = {ps, ww, p, id.data(), o, format, nullptr};
  pid_t child = -1;
  int rc = ::posix_spawnp(&child, "ps", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write end is closed next; while it stays open, the read below can never see end
  // of file.
  if (rc != 0) return std::nullopt;
  ::close(std::exchange(write_end.fd, -1));

  // Read until end of file, bounded in time and size; then reap exactly this child.
  std::string out;
  bool finished = false;
  const auto deadline = std::chrono::steady_clock::now() + kPsTimeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{read_end.fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char chunk[4096];
    ssize_t n = ::read(read_end.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      finished = n == 0;
      break;
    }
    // Beyond the bound, output is still read but dropped, so `ps` does not block on a full pipe.
    if (out.size() < kMaxOutput) out.append(chunk, static_cast<size_t>(n));
  }
  // Without end of file the deadline becomes now, so a child still running is killed at once and
  // partial output is discarded.
  if (!reap(child, finished ? deadline : std::chrono::steady_clock::now()) || !finished) return std::nullopt;
  return util::lossy_utf8(out);
}

}  // namespace job
