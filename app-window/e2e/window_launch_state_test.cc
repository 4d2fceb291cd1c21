// The built bundle's windowed start on the offscreen platform, as a supervisor may leave it (a standard descriptor
// closed, SIGCHLD ignored, a standard error that nobody reads): the session is created, descriptors 0–2 name only
// what the test gave or the log file, no secret reaches what the test reads, the main thread stays idle, and a
// termination signal leaves with code 0 within the end's four seconds.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_dir.h"
#include "app_process.h"
#include "launch_state.h"
#include "service.h"
#include "test_support/poll.h"

namespace {

namespace fs = std::filesystem;
using testing_support::AppDir;
using testing_support::AppProcess;
using testing_support::Inherited;
using testing_support::kInvite;
using testing_support::Launch;

// Start-up and the session as soon as the program gets there; the limit only stops a hang.
constexpr auto kWindowedLimit = test_support::kEndToEndPatience;

// One windowed run: its folder and service, the installed bundle with a stored invite, started offscreen.
struct WindowedRun {
  AppDir dir{"window-launch"};
  devsvc::Service svc;
  std::unique_ptr<AppProcess> app;

  explicit WindowedRun(const std::function<Launch(Launch)>& how) {
    dir.store_invite(kInvite);
    auto env = dir.env(svc.base_url());
    env.insert(env.end(), {"QT_QPA_PLATFORM=offscreen", "QT_QUICK_BACKEND=software"});
    app = std::make_unique<AppProcess>(
        how(Launch{{}, testing_support::timed_exit(std::move(env)), false, dir.bundle("home/Applications")}));
  }

  fs::path log_file() const { return dir.path / "home/Library/Application Support/tessaro/cindral.log"; }
  std::string log() const { return test_support::read_file(log_file()); }
};

TEST(WindowLaunchState, TheWindowHoldsWhateverItIsStartedIn) {
  const Inherited cases[] = {Inherited::stdin_closed, Inherited::stdout_closed, Inherited::stderr_closed,
                             Inherited::sigchld_ignored};
  std::vector<std::unique_ptr<WindowedRun>> runs;
  for (const auto how : cases) {
    runs.push_back(std::make_unique<WindowedRun>([how](Launch l) { return testing_support::started(l, how); }));
  }

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto how = cases[i];
    auto& run = *runs[i];
    auto& app = *run.app;
    SCOPED_TRACE(testing_support::name(how));
    ASSERT_NO_FATAL_FAILURE(testing_support::expect_live_session_holds(app, run.svc, how, run.log_file()));
    testing_support::expect_idle_main_thread(app);
    testing_support::expect_signal_end(app, run.svc);
    const auto sessions = run.svc.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const std::string text = app.out() + app.err() + run.log();
    EXPECT_EQ(testing_support::occurrences(text, sessions[0].host_key), 0u) << text;
    EXPECT_EQ(testing_support::occurrences(text, sessions[0].publish_token), 0u) << text;
  }
}

// The toolkit warns at start-up (XDG_RUNTIME_DIR is unset) into a standard error that is full and never read: the
// warning waits in the writer and then goes to the log, and the start goes on.
TEST(WindowLaunchState, AFullUnreadStandardErrorHoldsUpNothing) {
  WindowedRun run([](Launch l) {
    l.env.push_back("XDG_RUNTIME_DIR");
    l.hold_err = l.held_full = true;
    return l;
  });
  ASSERT_TRUE(run.svc.wait_for_message("state", kWindowedLimit)) << run.log();
  EXPECT_EQ(run.app->unread(testing_support::Stream::err), run.app->capacity(testing_support::Stream::err));
  const std::string warning = "QStandardPaths: XDG_RUNTIME_DIR not set";
  EXPECT_TRUE(test_support::poll_until([&] { return run.log().find(warning) != std::string::npos; })) << run.log();
  testing_support::expect_signal_end(*run.app, run.svc);
  run.app->read_held();
  EXPECT_EQ(run.app->wait(kWindowedLimit), 0);
}

}  // namespace
