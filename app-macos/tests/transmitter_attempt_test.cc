// One streaming attempt against the fake FFmpeg, publishing straight to a loopback port (Direct transport: the
// fake does not connect, so no relay runs), on the stand-in machine's default display.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <filesystem>

#include "async_run.h"
#include "runtime/task.h"
#include "standin/machine.h"
#include "transmitter/attempt.h"
#include "transmitter/policy/warnings.h"
#include "util/sigpipe.h"

namespace {

namespace net = boost::asio;
using transmitter::Status;
using transmitter::policy::Ended;

int open_descriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

bool no_children_left() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

struct Attempt : testing::Test {
  net::io_context io;
  net::thread_pool pool{2};
  transmitter::Settings settings;
  protocol::StreamConfig config;
  protocol::Encoder encoder{protocol::Codec::h264, "libx264"};
  capture::video::Target target = capture::video::Target::display(1);
  std::pair<transmitter::StatusSender, transmitter::StatusReceiver> channel = runtime::unbounded<Status>();
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> stop = runtime::watch(false);
  std::pair<runtime::WatchSender<std::vector<std::string>>, runtime::WatchReceiver<std::vector<std::string>>>
      exclusions = runtime::watch(std::vector<std::string>{});
  std::vector<Status> statuses;
  std::filesystem::path record =
      std::filesystem::temp_directory_path() / ("cindral-attempt-" + std::to_string(::getpid()) + ".rec");

  Attempt() {
    util::ignore_sigpipe();
    standin::machine::load(standin::machine::default_scenario());
    settings.ffmpeg = std::string(CINDRAL_SUPPORT_BIN) + "/fake-ffmpeg";
    settings.path = "session-1";
    settings.password = "tok3n-secret";
    settings.direct_port = 18554;
    config.source = protocol::Source::monitor(0);
    config.resolution = 720;
    config.fps = 30;
    config.bitrate_kbps = 2500;
    ::setenv("FAKE_FFMPEG_RECORD", record.c_str(), 1);
  }
  ~Attempt() override {
    ::unsetenv("FAKE_FFMPEG_ACTIONS");
    ::unsetenv("FAKE_FFMPEG_RECORD");
    std::filesystem::remove(record);
  }

  void collect() {
    while (auto s = channel.second.try_recv()) statuses.push_back(std::move(*s));
  }

  // Runs one attempt with `script`; `during` runs once the first warnings arrived (the captures run).
  util::Result<Ended> run(const std::string& script, std::function<void()> during = {}) {
    ::setenv("FAKE_FFMPEG_ACTIONS", script.c_str(), 1);
    auto task = runtime::spawn(
        io.get_executor(),
        transmitter::once({pool.get_executor(), &runtime::steady_clock()},
                          {settings, config, target, encoder, exclusions.second, channel.first, stop.second}));
    bool done_during = !during;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!task.is_finished() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
      collect();
      if (!done_during && !statuses.empty()) {
        done_during = true;
        during();
      }
    }
    EXPECT_TRUE(task.is_finished());
    if (!task.is_finished()) return util::err("attempt did not end");
    testing_support::drain(io, std::chrono::seconds(2));  // the output readers see their end of file
    collect();
    return task.take();
  }

  int started_count() const {
    int n = 0;
    for (const auto& s : statuses) n += std::holds_alternative<Status::Started>(s.kind);
    return n;
  }
};

TEST_F(Attempt, ReportsStartedOnceAndMasksTheTokenInTheErrorTail) {
  ASSERT_TRUE(run("exit 0").ok());  // the first attempt opens the runtime's own descriptors
  statuses.clear();
  const int before = open_descriptors();
  auto result = run(
      "progress 0 N/A 0 continue\nwait-frames 3\nprogress read 100000 0 continue\nprogress read 200000 0 "
      "continue\nsleep 300\nerr Could not publish to {url}\nexit 1");  // the pause lets the snapshots arrive first
  ASSERT_TRUE(result.ok()) << result.error();
  const auto* crash = std::get_if<Ended::Crashed>(&result->kind);
  ASSERT_NE(crash, nullptr);
  EXPECT_NE(crash->text.find("Could not publish to"), std::string::npos) << crash->text;
  EXPECT_NE(crash->text.find("***"), std::string::npos) << crash->text;
  EXPECT_EQ(crash->text.find(settings.password), std::string::npos) << crash->text;
  EXPECT_EQ(started_count(), 1);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(),
            (Status{Status::Warnings{transmitter::policy::warnings({}, true, transmitter::policy::Slowness::none)}}));
  EXPECT_TRUE(no_children_left());
  EXPECT_EQ(open_descriptors(), before);
}

struct EndCase {
  const char* name;
  const char* script;
  Ended expected;
};

TEST_F(Attempt, ClassifiesHowFfmpegEnded) {
  const std::vector<EndCase> cases = {
      {"exit 0", "exit 0", Ended{Ended::Crashed{"FFmpeg stopped on its own"}}},
      {"error exit", "err  broke down  \nexit 3", Ended{Ended::Crashed{"broke down"}}},
      {"silent error exit", "exit 3", Ended{Ended::Crashed{"FFmpeg exited with Some(3)"}}},
      {"killed by a signal", "err aborted\nabort", Ended{Ended::Crashed{"aborted"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    statuses.clear();
    auto result = run(c.script);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, c.expected);
    EXPECT_EQ(started_count(), 0);
  }
  EXPECT_TRUE(no_children_left());
}

TEST_F(Attempt, AStopKillsFfmpegAndLeavesNothingBehind) {
  ASSERT_TRUE(run("exit 0").ok());  // the first attempt opens the runtime's own descriptors
  const int before = open_descriptors();
  auto result = run("progress 0 N/A 0 continue\nhang", [&] { stop.first.send(true); });
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, Ended{Ended::Stopped{}});
  EXPECT_TRUE(no_children_left());
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Attempt, AStopBeforeTheStartStartsNothing) {
  stop.first.send(true);
  auto result = run("exit 1");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, Ended{Ended::Stopped{}});
  EXPECT_TRUE(statuses.empty());
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(Attempt, EndedLetsAStopAndACaptureMessageWin) {
  using transmitter::ended;
  const std::optional<tls_relay::Outcome> server_closed = tls_relay::Side::Server;
  EXPECT_EQ(ended(true, 1, true, "gone", false, "tail", server_closed), Ended{Ended::Stopped{}});
  EXPECT_EQ(ended(true, 1, false, "lost", true, "tail", server_closed), Ended{Ended::Crashed{"Capture stopped: lost"}});
  EXPECT_EQ(ended(true, 1, false, "lost", false, "tail", server_closed), Ended{Ended::SourceGone{}});
  EXPECT_EQ(ended(true, 1, false, std::nullopt, true, "tail", server_closed), Ended{Ended::NetworkDown{}});
  EXPECT_EQ(ended(true, 0, false, std::nullopt, true, "", tls_relay::Outcome{tls_relay::Side::Local}),
            Ended{Ended::Crashed{"FFmpeg stopped on its own"}});
  EXPECT_EQ(ended(false, 0, false, std::nullopt, true, "", tls_relay::Outcome{tls_relay::RelayError::mismatch()}),
            Ended{Ended::CertificateMismatch{}});
}

}  // namespace
