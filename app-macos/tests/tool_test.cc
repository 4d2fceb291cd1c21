// System tools: a child nobody waits for is still reaped.
#include "mac/tool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support/poll.h"
#include "test_support/sigchld.h"

namespace {

// Looking without reaping (WNOWAIT) at a pid that is no longer our child, since another reaped it, fails with ECHILD.
bool reaped_elsewhere(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

TEST(ReapLater, ChildrenHandedOverAreReapedWhenTheyEnd) {
  std::vector<pid_t> pids;
  for (const char* script : {"exit 0", "sleep 0.2; exit 1", "kill -9 $$"}) {
    auto child = tool::spawn("sh", {"-c", script}, {});
    ASSERT_TRUE(child.ok()) << script;
    pids.push_back(child.value().pid());
    tool::reap_later(std::move(child.value()));
  }
  for (const pid_t pid : pids) EXPECT_TRUE(test_support::poll_until([&] { return reaped_elsewhere(pid); })) << pid;
}

// What /proc says descriptor `fd` of this process is ("anon_inode:[pidfd]", say); empty when it is closed.
std::string descriptor_kind(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// Whether this process's thread named `name` sleeps in poll: its state is 'S' and the kernel function it waits in
// (its wchan, "0" while it runs) is poll's.
bool sleeps_in_poll(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm, stat, wchan;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    std::getline(std::ifstream(task.path() / "wchan"), wchan);
    const auto close = stat.rfind(')');  // the name in parentheses, then the state
    return close != std::string::npos && stat.compare(close, 3, ") S") == 0 && wchan.find("poll") != std::string::npos;
  }
  return false;
}

TEST(ReapLater, AChildWhoseWaitFailsIsLetGoAndTheReaperSleeps) {
  // Ignored SIGCHLD: the system reaps the child as it exits, so the reaper's wait for it fails.
  const test_support::SigchldIgnored ignored;
  auto input = util::make_pipe();
  ASSERT_TRUE(input.ok());
  auto child = tool::spawn("sh", {"-c", "cat > /dev/null"}, {.in = input->read.get()});
  ASSERT_TRUE(child.ok());
  input->read.reset();
  const int watch = child.value().exit_fd();
  const std::string kind = descriptor_kind(watch);
  ASSERT_FALSE(kind.empty());
  tool::reap_later(std::move(child.value()));
  input->write.reset();  // the child exits
  EXPECT_TRUE(test_support::poll_until([&] { return descriptor_kind(watch) != kind; }))
      << "the reaper still holds the child's exit watch";
  // With the child let go nothing is readable any more: the reaper sleeps in poll until the next child comes.
  EXPECT_TRUE(test_support::poll_until([] { return sleeps_in_poll("reaper"); }));
}

}  // namespace
