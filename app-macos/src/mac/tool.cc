#include "mac/tool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <thread>

#include "core/util/process.h"

namespace tool {

util::Result<pid_t, std::error_code> spawn(const std::filesystem::path& exe, const std::string& name,
                                           const std::vector<std::string>& args, Stdio stdio) {
  util::SpawnOptions options{.argv = {name}, .program = exe.string(), .fds = {stdio.in, stdio.out, stdio.err}};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  auto process = util::spawn_process(options);
  if (!process) return util::Err{process.error()};
  return process->release();
}

util::Result<int, std::error_code> wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return util::Err{std::error_code(errno, std::system_category())};
  }
  return status;
}

void reap_later(pid_t pid) {
  std::thread([pid] { (void)wait(pid); }).detach();
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

std::string describe(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

}  // namespace tool
