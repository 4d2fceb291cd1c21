// The built program, headless, under a controlling program that stops reading its standard output or error once
// the pipe is full: every way out still leaves within its bound (a termination signal within the end's four
// seconds; a normal end, such as the service ending the session, once the reader has taken nothing for the
// stalled-reader limit), and what was written stays whole. And one that reads gets every event line, in order, up
// to the last one before the exit.
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_dir.h"
#include "app_process.h"
#include "core/util/stream_writer.h"
#include "service.h"
#include "test_support/poll.h"

namespace {

using namespace std::chrono_literals;
using testing_support::AppDir;
using testing_support::AppProcess;
using testing_support::kInvite;
using testing_support::Launch;
using testing_support::Stream;

// Start-up and the filling end as soon as the program gets there; the limit only stops a hang.
constexpr auto kStartLimit = test_support::kEndToEndPatience;
// From a termination signal to the exit of the process (from the service's end: the reader's time and this).
constexpr auto kEndBound = 4s;
// Long enough to see how late a late exit is, short enough to call a hung one.
constexpr auto kHang = 10s;

// A headless run against `svc`, its exit timed.
std::vector<std::string> headless_env(const AppDir& dir, const devsvc::Service& svc) {
  auto env = dir.env(svc.base_url());
  env.push_back("TESSARO_HEADLESS=1");
  return testing_support::timed_exit(std::move(env));
}

std::string configure_line(int bitrate) {
  // "auto": a codec the machine's encoders lack would take the bitrate from the table instead.
  return R"({"type":"configure","config":{"source":{"type":"monitor","index":0},"codec":"auto",)"
         R"("resolution":720,"fps":30,"bitrateKbps":)" +
         std::to_string(bitrate) + R"(,"microphone":false,"exclusions":[]}})" + "\n";
}

// The service's first state message from a configuration with `bitrate`, waiting at most `limit`.
bool state_with(const devsvc::Service& svc, int bitrate, std::chrono::milliseconds limit) {
  const std::string piece = "\"bitrateKbps\":" + std::to_string(bitrate) + ",";
  return svc
      .wait_for(
          [&](const devsvc::Received& r) {
            return devsvc::message_type(r) == "state" && r.data.find(piece) != std::string::npos;
          },
          limit)
      .has_value();
}

// Configurations one after another; each new bitrate is a state event line of a few hundred bytes. Waits until
// the service has the last one: the engine has handed all their event lines to the printer.
void send_configurations(AppProcess& app, const devsvc::Service& svc, int first, int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += configure_line(first + i);
  app.type(lines);
  ASSERT_TRUE(state_with(svc, first + count - 1, kStartLimit)) << app.err();
}

// Fills the held stream, many times what its pipe takes: event lines for standard output, reports of unreadable
// command lines for standard error. Returns once the pipe holds some and the rest is stuck behind it.
void fill_held(AppProcess& app, const devsvc::Service& svc, Stream held) {
  const std::size_t capacity = app.capacity(held);
  ASSERT_GT(capacity, 0u);
  if (held == Stream::out) {
    send_configurations(app, svc, 3001, static_cast<int>(capacity / 100));  // each line is longer than 100 bytes
  } else {
    std::string lines;
    for (std::size_t i = 0; lines.size() < 4 * capacity; ++i) lines += "not a command " + std::to_string(i) + "\n";
    // Each comes back as a longer report ("  ! ignored stdin line \"…\": …"), and a configuration follows them.
    constexpr int kAfterReports = 4001;
    constexpr std::size_t kLongestReport = 200;
    app.type(lines + configure_line(kAfterReports));
    // The reader has handed over every report once the configuration arrives; a reader that writes its reports
    // itself is stuck once the pipe is full instead.
    ASSERT_TRUE(test_support::poll_until(
        [&] { return state_with(svc, kAfterReports, 0ms) || app.unread(held) + kLongestReport > capacity; },
        kStartLimit))
        << app.unread(held) << " bytes of " << capacity << " in the pipe; standard output:\n"
        << app.out();
  }
  ASSERT_TRUE(test_support::poll_until([&] { return app.unread(held) > 0; }, kStartLimit));
}

// What a stream held: whole lines only, the events among them JSON objects.
void expect_whole_lines(const std::string& text, std::string_view what) {
  SCOPED_TRACE(what);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "the last line was cut: " << text.substr(text.rfind('\n') + 1);
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    const std::string line = text.substr(from, end - from);
    if (line.starts_with("event ")) {
      EXPECT_TRUE(nlohmann::json::accept(line.substr(6))) << line;
    }
  }
}

enum class End { sigterm, service };

TEST(AppStalledReader, EveryEndLeavesWithinItsBound) {
  struct Case {
    const char* name;
    Stream held;
    End end;
  };
  const Case cases[] = {
      {"standard output full, SIGTERM", Stream::out, End::sigterm},
      {"standard output full, the service ends the session", Stream::out, End::service},
      {"standard error full, SIGTERM", Stream::err, End::sigterm},
      {"standard error full, the service ends the session", Stream::err, End::service},
  };
  struct Run {
    devsvc::Service svc;
    AppDir dir{"stalled"};
    std::unique_ptr<AppProcess> app;
    explicit Run(const Case& c) {
      dir.store_invite(kInvite);
      Launch launch{{}, headless_env(dir, svc), false, dir.bundle()};
      launch.hold_out = c.held == Stream::out;
      launch.hold_err = c.held == Stream::err;
      app = std::make_unique<AppProcess>(launch);
    }
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& c : cases) runs.push_back(std::make_unique<Run>(c));

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto& run = *runs[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run.svc.wait_for_message("state", kStartLimit)) << run.app->out() << run.app->err();
    ASSERT_NO_FATAL_FAILURE(fill_held(*run.app, run.svc, c.held));

    const auto ended = std::chrono::steady_clock::now();
    if (c.end == End::sigterm) {
      run.app->signal(SIGTERM);
    } else {
      run.svc.send(R"({"type":"ended","reason":"app_closed"})");
    }
    // The service's end is a normal one: it first gives the reader, which takes nothing, the stalled-reader limit.
    const std::chrono::seconds readers_time = c.end == End::service ? util::kStalledReader : 0s;
    const auto code = run.app->wait(readers_time + kHang);
    const auto took = std::chrono::steady_clock::now() - ended;
    EXPECT_EQ(code, 0) << "still running " << (readers_time + kHang).count() << " s later";
    EXPECT_LT(took, readers_time + kEndBound)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_GE(took, readers_time) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    if (c.end == End::sigterm) {
      EXPECT_TRUE(run.svc.wait_for_message("end", kStartLimit)) << "the service was told";
    }

    // What the stalled reader finds when it reads at last: whole lines, none cut by the exit.
    run.app->read_held();
    EXPECT_EQ(run.app->wait(kStartLimit), 0) << "once the held stream is read";
    expect_whole_lines(c.held == Stream::out ? run.app->out() : run.app->err(), "the held stream");
  }
}

// A controlling program that reads gets every event line in order, up to the engine's last one before the exit: one
// that reads all along, and one that is away when the service ends the session for good, for longer than an end
// that must be quick gives its streams, and reads only then (the lines make many times what the pipe holds).
TEST(AppStalledReader, AReadingControllerGetsEveryEventLineInOrder) {
  constexpr auto kLate = 2s;
  struct Case {
    const char* name;
    int count;  // configurations, one state line each
    bool late;
  };
  const Case cases[] = {
      {"reading all along", 200, false},
      {"reading once the session has ended", 400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devsvc::Service svc;
    AppDir dir("reading");
    dir.store_invite(kInvite);
    Launch launch{{}, headless_env(dir, svc), false, dir.bundle()};
    launch.hold_out = c.late;
    AppProcess app(launch);
    ASSERT_TRUE(svc.wait_for_message("state", kStartLimit)) << app.out() << app.err();
    constexpr int kFirst = 3001;
    send_configurations(app, svc, kFirst, c.count);
    svc.send(R"({"type":"ended","reason":"app_closed"})");
    if (c.late) {
      EXPECT_EQ(app.wait(kLate), std::nullopt) << "it waits while the reader is away";
      app.read_held();
    }
    ASSERT_EQ(app.wait(kStartLimit), 0) << app.err();

    const std::string out = app.out();
    expect_whole_lines(out, "standard output");
    std::size_t at = 0;
    for (int bitrate = kFirst; bitrate < kFirst + c.count; ++bitrate) {
      at = out.find("\"bitrateKbps\":" + std::to_string(bitrate) + ",", at);
      ASSERT_NE(at, std::string::npos) << "the state with " << bitrate << " kbit/s, in its place";
    }
    const std::string last = "event {\"type\":\"ended\",\"reason\":\"app_closed\"}\n";
    EXPECT_TRUE(out.ends_with(last)) << out.substr(out.size() - std::min<std::size_t>(out.size(), 400));
  }
}

}  // namespace
