// One streaming attempt against the fake FFmpeg, publishing straight to a loopback port (Direct transport, no
// relay) or, where a test says so, through the relay to a loopback media server; on the stand-in machine's default
// display.
#include <unistd.h>

#include "attempt_fixture.h"
#include "core/runtime/clock.h"
#include "core/tls_relay/pem.h"
#include "test_support/poll.h"
#include "test_support/sockets.h"
#include "test_support/temp_dir.h"
#include "test_support/build_paths.h"

namespace {

using namespace attempt_test;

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

// FFmpeg's last lines may still be on their way when its exit is seen: the end waits for the end of its error
// output. Here the line comes only after the exit, once the attempt waits on its clock (a manual one, so only the
// end of the output can end that wait).
TEST_F(Attempt, TheEndWaitsForTheLastLinesFfmpegPrinted) {
  clock = &manual;
  const std::filesystem::path go = record.string() + ".go";
  const auto let_the_line_out = [&] { test_support::write_file(go, ""); };
  bool let_out = false;
  auto result = run(
      "err-after-exit Unknown encoder 'libx264'\nexit 1",
      [&] {
        let_out = true;
        let_the_line_out();
      },
      [&](const Statuses&) { return manual.sleepers() > 0; });
  if (!let_out) let_the_line_out();  // the helper ends either way
  EXPECT_TRUE(test_support::poll_until([&] { return !std::filesystem::exists(go); })) << "the helper did not end";
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, Ended{Ended::Crashed{"Unknown encoder 'libx264'"}});
}

// An audio start that throws (the framework found no thread for its answer) ends the attempt with its error, and
// FFmpeg is killed and reaped first, as on every other failure path, not left to the release of its handle, which
// closes its inputs before it kills it and then blocks the thread while it waits.
TEST_F(Attempt, AThrowingAudioStartKillsAndReapsFfmpegFirst) {
  namespace machine = standin::machine;
  const std::filesystem::path death = record.string() + ".death";
  // The audio start waits for its content listing until FFmpeg's watcher is up; its capture start then throws.
  machine::edit([](machine::Scenario& s) { s.faults.held_content_answers = 1; });
  on_pass = [&] {
    if (machine::held_answers().empty() || test_support::read_file(death) != "watching") return;
    machine::edit([](machine::Scenario& s) { s.faults.answer_thread_failures = 1; });
    machine::release_held_answers();
  };
  auto result = run("watch-death\nhang");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("audio start failed: no thread for start_capture", 0), 0u) << result.error();
  EXPECT_TRUE(no_children_left());
  std::string seen;
  EXPECT_TRUE(test_support::poll_until([&] {
    seen = test_support::read_file(death);
    return seen != "watching" && !seen.empty();
  }));
  EXPECT_NE(seen, "inputs-closed-first") << "FFmpeg's inputs were closed before it was killed";
  std::filesystem::remove(death);
}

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

// Dropping the attempt while it streams (its frame destroyed at a suspension) must let go of the pacer thread,
// not end the process, and must leave no FFmpeg behind.
TEST_F(Attempt, DroppingAStreamingAttemptEndsItsThreadsAndFfmpeg) {
  ::setenv("FAKE_FFMPEG_ACTIONS", "progress 0 N/A 0 continue\nhang", 1);
  auto task = runtime::spawn(
      io.get_executor(),
      transmitter::once({pool.get_executor(), clock},
                        {settings, config, target, encoder, exclusions.second, channel.first, stop.second}));
  const auto deadline = std::chrono::steady_clock::now() + test_support::kPatience;
  while (statuses.empty() && std::chrono::steady_clock::now() < deadline) {  // the first warnings: capture runs
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
    collect();
  }
  ASSERT_FALSE(statuses.empty());
  task = {};  // aborted
  testing_support::drain(io, std::chrono::seconds(2));
  bool reaped = false;
  for (int i = 0; i < 400 && !reaped; ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
    reaped = no_children_left();
  }
  EXPECT_TRUE(reaped);
}

TEST_F(Attempt, TheRelaysConnectLimitRunsOnTheAttemptsClock) {
  clock = &manual;
  // A media server that never answers: the kernel completes the TCP connection on the held port's backlog and
  // nobody accepts it, so a TLS handshake towards it waits until the client gives up.
  const test_support::HeldPort server(test_support::Transport::tcp);
  auto der = tls_relay::parse_pem(test_support::read_file(CINDRAL_SOURCE_DIR "/test-support/certs/dev-cert.pem"));
  ASSERT_TRUE(der.ok());
  settings.certificate = std::move(der).value();
  settings.direct_port.reset();
  settings.media_host = "127.0.0.1";
  settings.media_port = server.port();
  const auto limit = manual.now() + std::chrono::seconds(10);
  // The relay's waits once FFmpeg connected: all on the connect limit (the limit and the steps under it).
  const auto waiting_on_limit = [&] {
    const auto d = manual.deadlines();
    return !d.empty() && std::all_of(d.begin(), d.end(), [&](auto at) { return at == limit; });
  };
  bool limit_seen = false;
  bool held_until_the_limit = false;
  auto result = run(
      "publish\nerr Could not write header: Connection reset by peer\nexit 1",
      [&] {
        limit_seen = true;
        manual.advance(std::chrono::seconds(10) - std::chrono::nanoseconds(1));
        held_until_the_limit = waiting_on_limit();
        manual.advance(std::chrono::nanoseconds(1));
      },
      [&](const Statuses&) { return waiting_on_limit(); });
  EXPECT_TRUE(limit_seen) << "the connect limit was not on the attempt's clock";
  EXPECT_TRUE(held_until_the_limit) << "the connect limit passed early";
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, Ended{Ended::NetworkDown{}}) << "the relay's time-out decides how the attempt ended";
  EXPECT_NE(test_support::read_file(record).find("publish=closed\n"), std::string::npos)
      << "the relay closed FFmpeg's connection at the limit";
  EXPECT_TRUE(no_children_left());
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
  struct Case {
    transmitter::EndFacts facts;
    Ended expected;
  };
  const std::vector<Case> cases = {
      {{.exited = true, .code = 1, .stopped = true, .capture = "gone", .target_exists = false, .error = "tail",
        .relay = server_closed},
       Ended{Ended::Stopped{}}},
      {{.exited = true, .code = 1, .capture = "lost", .target_exists = true, .error = "tail", .relay = server_closed},
       Ended{Ended::Crashed{"Capture stopped: lost"}}},
      {{.exited = true, .code = 1, .capture = "lost", .target_exists = false, .error = "tail", .relay = server_closed},
       Ended{Ended::SourceGone{}}},
      {{.exited = true, .code = 1, .error = "tail", .relay = server_closed}, Ended{Ended::NetworkDown{}}},
      {{.exited = true, .code = 0, .relay = tls_relay::Outcome{tls_relay::Side::Local}},
       Ended{Ended::Crashed{"FFmpeg stopped on its own"}}},
      {{.exited = false, .relay = tls_relay::Outcome{tls_relay::RelayError::mismatch()}},
       Ended{Ended::CertificateMismatch{}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ended(c.facts), c.expected);
}

}  // namespace
