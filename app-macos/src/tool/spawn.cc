/*
 * Starts a child with chosen standard streams and a merged environment, and offers the ways to
 * collect it. After a successful `spawn` the caller owes the pid one `wait` or `reap_later`, or
 * the ended child stays a zombie. `describe` puts the raw status from `wait` into words.
 */
#include "tool/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <thread>

extern char** environ;

namespace tool {
namespace {

// "A=1" gives "A"; an entry without '=' is its own name, since substr then takes the whole text.
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Our environment with `extra` replacing entries of the same name.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // Names are compared whole: with PATH=/x in `extra`, our PATH=/bin is left out but PATHS=1
    // stays.
    for (const auto& x : extra) replaced = replaced || name_of(x) == name_of(entry);
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The pointers lead into `texts`, which must stay alive and unchanged until the spawn call
// returns. The closing nullptr marks the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

util::Result<pid_t, std::error_code> spawn(const std::filesystem::path& exe, const std::string& name,
                                           const std::vector<std::string>& args, Stdio stdio,
                                           const std::vector<std::string>& extra_env) {
  std::vector<std::string> argv_texts{name};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = environment(extra_env);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int rc = 0;
  const int wanted[3] = {stdio.in, stdio.out, stdio.err};
  for (int target = 0; target < 3 && rc == 0; ++target) {
    // A negative number leaves the child with our own stream at that position.
    if (wanted[target] >= 0) rc = posix_spawn_file_actions_adddup2(&actions, wanted[target], target);
  }
  // Comes after the duplications, whose sources may be 3 or higher and would already be closed
  // otherwise.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  if (rc == 0) rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return util::Err{std::error_code(rc, std::system_category())};
  return pid;
}

util::Result<int, std::error_code> wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal handler can interrupt the wait; that is no failure, so the call is repeated.
    if (errno != EINTR) return util::Err{std::error_code(errno, std::system_category())};
  }
  return status;
}

// The thread lasts as long as the child. Nobody else may wait for this pid, as a child can be
// collected only once.
void reap_later(pid_t pid) {
  std::thread([pid] { (void)wait(pid); }).detach();
}

// Takes the raw wait status: 768 gives "exit status: 3", and 9 gives "signal: 9".
std::string describe(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

}  // namespace tool
