#include "core/util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/os/descriptors.h"
#include "core/util/system_error.h"

namespace util {

namespace {

using Clock = std::chrono::steady_clock;

/// Milliseconds left until `deadline`, never negative, for poll(2).
int poll_timeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1LL << 30));
}

/// Waits until `fd` is readable or `deadline` passes; false on time-out or error.
bool readable_by(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, poll_timeout(deadline));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

void reap_by_pid(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

/// This process's environment with `changes` applied.
std::vector<std::string> environment_with(const SpawnOptions& options) {
  std::vector<std::string> out;
  for (char** e = os::environment(); e && *e; ++e) {
    const std::string_view entry = *e;
    const auto name = entry.substr(0, entry.find('='));
    if (std::none_of(options.env.begin(), options.env.end(), [&](const auto& c) { return c.first == name; })) {
      out.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : options.env) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

/// Everything the forked child needs, prepared before the fork: the child may only make async-signal-safe calls.
struct ChildPlan {
  const char* file;
  char* const* argv;
  char* const* envp;      ///< null: this process's environment
  const int* sources;     ///< sources[i] becomes descriptor i; -1 keeps ours
  int source_count;
  int keep;               ///< descriptors from here on close at exec
  bool own_process_group;
  bool die_with_parent;
  int report_fd;          ///< gets errno when exec fails; close-on-exec, so a successful exec closes it
  Exec exec;
};

bool starts_at_default(int sig) {
  for (int d : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
    if (sig == d) return true;
  }
  return false;
}

[[noreturn]] void exec_child(const ChildPlan& plan) {
  if (plan.die_with_parent) os::die_with_parent();
  if (plan.own_process_group) ::setpgid(0, 0);
  // The parent's handlers must not run in the child (an asio signal handler would write to the parent's pipe);
  // signals stay blocked, as the parent blocked them around the fork, until this is done.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &old) != 0) continue;
    const bool handled = (old.sa_flags & SA_SIGINFO) != 0 || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
    if (handled || starts_at_default(sig)) ::sigaction(sig, &dfl, nullptr);
  }
  for (int target = 0; target < plan.source_count; ++target) {
    const int source = plan.sources[target];
    if (source < 0) continue;
    // dup2 onto itself would leave close-on-exec set; a real dup2 clears it on the target.
    if (source == target ? ::fcntl(target, F_SETFD, 0) != 0 : ::dup2(source, target) < 0) {
      const int err = errno;
      (void)!::write(plan.report_fd, &err, sizeof err);
      ::_exit(127);
    }
  }
  // Marked rather than closed: the report descriptor must stay open until exec.
  os::mark_close_on_exec_from(plan.keep);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  plan.exec(plan.file, plan.argv, plan.envp ? plan.envp : os::environment());
  const int err = errno;
  (void)!::write(plan.report_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Process::Process(Process&& o) noexcept
    : watch_(std::move(o.watch_)),
      status_(std::exchange(o.status_, std::nullopt)),
      wait_error_(std::exchange(o.wait_error_, {})) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    end();
    watch_ = std::move(o.watch_);
    status_ = std::exchange(o.status_, std::nullopt);
    wait_error_ = std::exchange(o.wait_error_, {});
  }
  return *this;
}

Process::~Process() { end(); }

void Process::end() {
  if (waitable()) {
    kill();
    wait_for(std::chrono::seconds(10));
  }
  watch_ = os::ExitWatch();
}

std::error_code Process::signal(int sig) {
  if (!waitable()) return {};
  return watch_.signal(sig);
}

std::error_code Process::kill() { return signal(SIGKILL); }

std::optional<ExitStatus> Process::try_wait() {
  if (!waitable()) return status_;
  auto reaped = watch_.try_reap();
  if (reaped) {
    status_ = *reaped;
  } else {
    wait_error_ = reaped.error();
  }
  return status_;
}

std::optional<ExitStatus> Process::wait_for(std::chrono::milliseconds limit) {
  if (!waitable()) return status_;
  // The exit watch becomes readable when its process exits.
  if (limit.count() > 0) readable_by(watch_.fd(), Clock::now() + limit);
  return try_wait();
}

util::Result<ExitStatus, std::error_code> Process::wait() {
  if (status_) return *status_;
  if (wait_error_) return util::Err{wait_error_};
  if (!watch_) return util::Err{std::make_error_code(std::errc::no_child_process)};
  auto reaped = watch_.reap();
  if (!reaped) {
    wait_error_ = reaped.error();
    return util::Err{wait_error_};
  }
  status_ = *reaped;
  return *status_;
}

util::Result<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (auto ec = os::pipe_close_on_exec(fds)) return util::Err{ec};
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::size_t enlarge_pipe(int fd, std::size_t bytes) {
#if defined(F_SETPIPE_SZ) && defined(F_GETPIPE_SZ)
  const int had = ::fcntl(fd, F_GETPIPE_SZ);
  if (had < 0) return 0;
  // Without the privilege to pass the system's pipe size limit the call fails with EPERM: try half as much.
  for (std::size_t ask = bytes; ask > std::size_t(had); ask /= 2) {
    if (ask > std::size_t(INT32_MAX)) continue;
    const int got = ::fcntl(fd, F_SETPIPE_SZ, int(ask));
    if (got >= 0) return std::size_t(got);
    if (errno != EPERM && errno != EBUSY) break;
  }
  return std::size_t(had);
#else
  (void)fd;
  (void)bytes;
  return 0;
#endif
}

util::Result<Process, std::error_code> spawn_process(const SpawnOptions& options) {
  if (options.argv.empty()) return util::Err{std::make_error_code(std::errc::invalid_argument)};
  std::vector<std::string> argv_texts = options.argv;
  auto argv = pointers(argv_texts);
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  if (!options.env.empty()) {
    env_texts = environment_with(options);
    envp = pointers(env_texts);
  }

  // A source below `keep` other than its own target moves above the targets first, so that no dup2 in the child
  // overwrites a source another dup2 still needs.
  const int keep = std::max<int>(3, static_cast<int>(options.fds.size()));
  std::vector<int> sources = options.fds;
  std::vector<UniqueFd> moved;
  for (int target = 0; target < static_cast<int>(sources.size()); ++target) {
    const int source = sources[target];
    if (source < 0 || source >= keep || source == target) continue;
    const int copy = ::fcntl(source, F_DUPFD_CLOEXEC, keep);
    if (copy < 0) return util::Err{last_error()};
    moved.emplace_back(copy);
    sources[target] = copy;
  }

  auto report = make_pipe();
  if (!report) return util::Err{report.error()};
  auto& [report_read, report_write] = *report;

  const ChildPlan plan{.file = options.program.empty() ? argv_texts[0].c_str() : options.program.c_str(),
                       .argv = argv.data(),
                       .envp = envp.empty() ? nullptr : envp.data(),
                       .sources = sources.data(),
                       .source_count = static_cast<int>(sources.size()),
                       .keep = keep,
                       .own_process_group = options.own_process_group,
                       .die_with_parent = options.die_with_parent,
                       .report_fd = report_write.get(),
                       .exec = options.exec ? options.exec : os::exec_searching_path};
  // fork rather than posix_spawn: only a forked child can ask to die with its parent.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(plan);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  report_write.reset();
  if (pid < 0) return util::Err{std::error_code(fork_errno, std::system_category())};

  int child_errno = 0;
  ssize_t n;
  do n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    reap_by_pid(pid);
    return util::Err{std::error_code(child_errno, std::system_category())};
  }
  auto watch = os::ExitWatch::open(pid);
  if (!watch) {
    // Gone already: the system reaped the child (as it does while SIGCHLD is ignored), so its pid may name another
    // process by now and nothing is signalled or waited for by it. Any other failure kills and reaps by pid, which
    // is still safe because nothing else reaps the child.
    if (watch.error() != std::errc::no_such_process) {
      ::kill(pid, SIGKILL);
      reap_by_pid(pid);
    }
    return util::Err{watch.error()};
  }
  return Process(std::move(*watch));
}

ReadOutcome read_some(int fd, std::chrono::steady_clock::time_point deadline, std::string& into) {
  char buf[4096];
  for (;;) {
    if (!readable_by(fd, deadline)) return ReadOutcome::stopped;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadOutcome::stopped;
    if (n == 0) return ReadOutcome::end;
    into.append(buf, static_cast<std::size_t>(n));
    return ReadOutcome::data;
  }
}

}  // namespace util
