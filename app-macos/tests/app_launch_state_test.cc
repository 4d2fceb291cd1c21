// The built program started as a supervisor may leave it (a standard descriptor closed, SIGCHLD ignored), in the
// terminal and headless front ends: its descriptors 0–2 never name what it opened itself, no secret reaches what
// the test reads, its main thread stays idle, its children are heard, and it leaves as usual.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_dir.h"
#include "app_process.h"
#include "launch_state.h"
#include "probe_ffmpeg.h"
#include "service.h"
#include "test_support/poll.h"

namespace {

using namespace std::chrono_literals;
using testing_support::AppDir;
using testing_support::AppProcess;
using testing_support::Inherited;
using testing_support::kInvite;
using testing_support::Launch;

// Start-up, the session and the stream as soon as the program gets there; the limit only stops a hang.
constexpr auto kLaunchLimit = test_support::kEndToEndPatience;
// From the service's stop to the stream's "stopped".
constexpr auto kStopHeardBound = 5s;

enum class FrontEnd { terminal, headless };

std::string launch_state_line(std::string_view state) {
  return R"("type":"state","state":")" + std::string(state) + "\"";
}

// The service's first state message from `from` on that holds `piece`.
std::optional<devsvc::Received> launch_state_with(const devsvc::Service& svc, std::string_view piece,
                                                  std::size_t from, std::chrono::milliseconds limit) {
  return svc.wait_for(
      [&](const devsvc::Received& r) {
        return devsvc::message_type(r) == "state" && r.data.find(piece) != std::string::npos;
      },
      limit, from);
}

// The service starts a 720p30 stream and stops it once it is live: the stop is heard within its bound.
void stream_then_stop(AppProcess& app, devsvc::Service& svc) {
  ASSERT_TRUE(svc.next_receiver_ready(kLaunchLimit));
  svc.send(R"({"type":"configure","config":{"source":{"type":"monitor","index":0},"codec":"h264",)"
           R"("resolution":720,"fps":30,"bitrateKbps":2000,"microphone":false,"exclusions":[]}})");
  const auto configured = launch_state_with(svc, R"("resolution":720,"fps":30)", 0, kLaunchLimit);
  ASSERT_TRUE(configured) << app.err();
  svc.send(R"({"type":"start"})");
  const auto live = launch_state_with(svc, launch_state_line("streaming"), configured->seq, kLaunchLimit);
  ASSERT_TRUE(live) << app.err();
  svc.send(R"({"type":"stop"})");
  EXPECT_TRUE(launch_state_with(svc, launch_state_line("stopped"), live->seq, kStopHeardBound))
      << "no \"stopped\" " << kStopHeardBound.count() << " s after the stop\n"
      << app.err();
}

TEST(AppLaunchState, EveryFrontHoldsWhateverItIsStartedIn) {
  struct Case {
    FrontEnd front;
    Inherited how;
  };
  std::vector<Case> cases;
  for (const auto front : {FrontEnd::terminal, FrontEnd::headless}) {
    for (const auto how : {Inherited::stdin_closed, Inherited::stdout_closed, Inherited::stderr_closed,
                           Inherited::sigchld_ignored}) {
      cases.push_back({front, how});
    }
  }
  const auto describe = [](const Case& c) {
    return std::string(c.front == FrontEnd::terminal ? "terminal, " : "headless, ") + testing_support::name(c.how);
  };
  // The headless stream with SIGCHLD ignored needs the ingest; the others do without.
  const auto streams = [](const Case& c) {
    return c.front == FrontEnd::headless && c.how == Inherited::sigchld_ignored;
  };

  struct Run {
    AppDir dir{"launch"};
    devsvc::Service svc;
    std::unique_ptr<AppProcess> app;
    Run(const Case& c, bool stream)
        : svc(stream ? devsvc::Options{.port = 0, .ingest = devsvc::IngestOptions{.output = dir.path / "got.mkv"}}
                     : devsvc::Options{}) {
      dir.store_invite(kInvite);
      const auto ingest = svc.ingest_port();
      auto env = dir.env(svc.base_url(), ingest ? "127.0.0.1:" + std::to_string(*ingest) : "127.0.0.1:1");
      if (c.front == FrontEnd::headless) env.push_back("TESSARO_HEADLESS=1");
      Launch launch{{}, testing_support::timed_exit(std::move(env))};
      if (c.front == FrontEnd::headless) launch.exe = dir.bundle();
      app = std::make_unique<AppProcess>(testing_support::started(launch, c.how));
    }
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& c : cases) runs.push_back(std::make_unique<Run>(c, streams(c)));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto& run = *runs[i];
    auto& app = *run.app;
    SCOPED_TRACE(describe(c));
    ASSERT_NO_FATAL_FAILURE(testing_support::expect_live_session_holds(app, run.svc, c.how));

    // The control page was opened through the system's "open", which ran and was reaped.
    const auto sessions = run.svc.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const std::string control = run.svc.base_url() + "/" + sessions[0].id + "#" + sessions[0].host_key;
    const auto tools = run.dir.tools_log(1);
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0]["argv"], nlohmann::json({"/usr/bin/open", control}));

    if (streams(c)) {
      ASSERT_NO_FATAL_FAILURE(stream_then_stop(app, run.svc));
    }
    testing_support::expect_idle_main_thread(app);
    testing_support::expect_standard_descriptors(app, c.how);

    testing_support::expect_signal_end(app, run.svc);

    // The host key only in the control page's address on standard output, never on standard error.
    const std::string out = app.out(), err = app.err();
    EXPECT_EQ(testing_support::occurrences(err, sessions[0].host_key), 0u) << err;
    EXPECT_LE(testing_support::occurrences(out, sessions[0].host_key), 1u) << out;
    if (c.how != Inherited::stdout_closed) {
      EXPECT_NE(out.find("  Control page  " + control + "\n"), std::string::npos) << out;
    }
    EXPECT_EQ(testing_support::occurrences(out + err, sessions[0].publish_token), 0u);
  }
}

// The inventory command's encoder probes are children too: with SIGCHLD ignored their exits are still read.
TEST(AppLaunchState, TheInventoryHearsItsProbesWithSigchldIgnored) {
  AppDir dir("launch-inventory");
  const auto ffmpeg = testing_support::write_probe_ffmpeg(dir.path / "ffmpeg", dir.path / "probes.log",
                                                          "h264_videotoolbox");
  Launch launch{{"inventory"}, dir.env("http://127.0.0.1:1")};
  launch.env.push_back("TESSARO_FFMPEG=" + ffmpeg.string());
  AppProcess app(testing_support::started(launch, Inherited::sigchld_ignored));
  app.close_input();
  ASSERT_EQ(app.wait(kLaunchLimit), 0) << app.err();
  EXPECT_EQ(test_support::read_file(dir.path / "probes.log"), "h264_videotoolbox\nlibx264\n");
  EXPECT_EQ(nlohmann::json::parse(app.out())["encoders"],
            nlohmann::json::parse(R"([{"codec":"h264","encoder":"libx264"}])"))
      << app.out();
}

}  // namespace
