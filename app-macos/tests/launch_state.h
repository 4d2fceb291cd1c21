// How a supervisor, script or launcher may start the program (a standard descriptor closed, SIGCHLD ignored), and
// what a test reads of the running program through /proc to see that it holds all the same: what descriptors 0–2
// name, and how busy its main thread is.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app_process.h"
#include "service.h"
#include "test_support/poll.h"
#include "test_support/temp_dir.h"

namespace testing_support {

/// One way the program is started. Passive value.
enum class Inherited { stdin_closed, stdout_closed, stderr_closed, sigchld_ignored };

inline const char* name(Inherited how) {
  switch (how) {
    case Inherited::stdin_closed:
      return "descriptor 0 closed";
    case Inherited::stdout_closed:
      return "descriptor 1 closed";
    case Inherited::stderr_closed:
      return "descriptor 2 closed";
    case Inherited::sigchld_ignored:
      break;
  }
  return "SIGCHLD ignored";
}

/// The standard descriptor `how` closes, or -1.
inline int closed_descriptor(Inherited how) {
  return how == Inherited::sigchld_ignored ? -1 : static_cast<int>(how) - static_cast<int>(Inherited::stdin_closed);
}

/// `launch`, started as `how` says.
inline Launch started(Launch launch, Inherited how) {
  if (how == Inherited::sigchld_ignored) {
    launch.sigchld_ignored = true;
  } else {
    launch.closed = {closed_descriptor(how)};
  }
  return launch;
}

/// What descriptor `fd` of process `pid` names ("/dev/null", "pipe:[…]", "anon_inode:[eventfd]", a path); empty
/// when it is closed or the process is gone.
inline std::string descriptor_target(pid_t pid, int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

/// Expects descriptors 0–2 of the running program to name what the test gave it, the null device where `how`
/// closed one, and `log` (when given: the windowed program's log file) on 1 and 2: never anything else the program
/// opened itself.
inline void expect_standard_descriptors(const AppProcess& app, Inherited how, const std::filesystem::path& log = {}) {
  for (int fd = 0; fd <= 2; ++fd) {
    std::string want = fd == closed_descriptor(how) ? "/dev/null" : app.given(fd);
    if (fd > 0 && !log.empty()) want = log.string();
    EXPECT_EQ(descriptor_target(app.pid(), fd), want) << "descriptor " << fd;
  }
}

/// What every front end shows once its session is live (the service got its state), started as `how` says: the
/// descriptors as `expect_standard_descriptors` checks them, the start-up's encoder probes heard to succeed
/// (libx264 in the inventory the service got), and the descriptors again once the service dropped the control
/// channel and the program opened a new one. Fatal failures return early (wrap in ASSERT_NO_FATAL_FAILURE).
inline void expect_live_session_holds(const AppProcess& app, devsvc::Service& svc, Inherited how,
                                      const std::filesystem::path& log = {}) {
  const auto said = [&] { return app.out() + app.err() + (log.empty() ? "" : test_support::read_file(log)); };
  ASSERT_TRUE(svc.wait_for_message("state", test_support::kEndToEndPatience)) << said();
  expect_standard_descriptors(app, how, log);
  const auto inventory = svc.wait_for_message("inventory", std::chrono::milliseconds(0));
  ASSERT_TRUE(inventory);
  EXPECT_NE(inventory->data.find(R"("encoder":"libx264")"), std::string::npos) << inventory->data;

  const std::size_t before_drop = svc.received().size();
  svc.act(devsvc::Action::drop());
  ASSERT_TRUE(svc.wait_for_message("state", test_support::kEndToEndPatience, before_drop)) << said();
  expect_standard_descriptors(app, how, log);
}

/// SIGTERM ends the live session: the service is told, and the program leaves with code 0 within the end's four
/// seconds.
inline void expect_signal_end(AppProcess& app, const devsvc::Service& svc) {
  constexpr auto kEndBound = std::chrono::seconds(4);
  const auto signalled = std::chrono::steady_clock::now();
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(test_support::kEndToEndPatience), 0) << app.out() << app.err();
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, kEndBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(svc.wait_for_message("end", test_support::kEndToEndPatience));
}

/// User and system time of the main thread of `pid` (whose thread id is the pid) so far; zero once it is gone.
inline std::chrono::milliseconds main_thread_cpu(pid_t pid) {
  const std::string id = std::to_string(pid);
  const std::string stat = test_support::read_file("/proc/" + id + "/task/" + id + "/stat");
  // The name in parentheses may hold spaces; utime and stime are the 12th and 13th fields after it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::chrono::milliseconds(0);
  std::istringstream fields(stat.substr(close + 1));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

/// Expects the main thread of the running program to be idle: at most a tenth of a second of CPU time in the
/// second that follows. (A thread that spins takes most of it, even on a busy machine.)
inline void expect_idle_main_thread(const AppProcess& app) {
  constexpr auto kInterval = std::chrono::seconds(1);
  constexpr auto kIdle = std::chrono::milliseconds(100);
  const auto before = main_thread_cpu(app.pid());
  std::this_thread::sleep_for(kInterval);
  const auto used = main_thread_cpu(app.pid()) - before;
  EXPECT_LE(used, kIdle) << used.count() << " ms of CPU time in " << kInterval.count() << " s";
}

/// How often `piece` occurs in `text`.
inline std::size_t occurrences(std::string_view text, std::string_view piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

}  // namespace testing_support
