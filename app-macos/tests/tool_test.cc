// System tools: a child nobody waits for is still reaped.
#include "mac/tool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "test_support/poll.h"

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

}  // namespace
