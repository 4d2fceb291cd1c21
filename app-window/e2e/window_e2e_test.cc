// The built bundle's window end to end on a virtual display of its own, driven as a user would: keys and clicks
// through XTest, the screen read back for signs of each page, the development service playing the streaming
// service, the stand-in tools and machine playing macOS (its quit trigger plays Cmd+Q).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_dir.h"
#include "app_process.h"
#include "service.h"
#include "test_support/bounded_thread.h"
#include "test_support/poll.h"
#include "virtual_display.h"
#include "window_points.h"
#include "x_window.h"
#include "test_support/build_paths.h"

namespace {

namespace fs = std::filesystem;
namespace points = window_points;
using namespace std::chrono_literals;
using testing_support::AppDir;
using testing_support::AppProcess;
using testing_support::kInvite;
using testing_support::Launch;

// Every wait below ends as soon as the program gets there; the limit only stops a hang.
constexpr auto kLimit = test_support::kEndToEndPatience;

// Polls `ready` every 50 ms until it holds or the limit passed.
bool eventually(const std::function<bool()>& ready) { return test_support::poll_until(ready, kLimit, 50ms); }

std::size_t count(std::string_view text, std::string_view piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::vector<nlohmann::json> json_lines(const fs::path& file) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(test_support::read_file(file));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

class WindowE2e : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << display_.error();
    ASSERT_EQ(::mkfifo(trigger_.c_str(), 0600), 0);
  }

  // Runs a stand-in tool as the program would reach it.
  void tool(const std::string& name, const std::vector<std::string>& args) const {
    std::string command = "CINDRAL_STANDIN_ROOT='" + (dir_.path / "root").string() + "' '" +
                          (dir_.path / "root/usr/bin" / name).string() + "'";
    for (const auto& a : args) command += " '" + a + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // A signed bundle at `at` holding the built program, with `version` as its short version string. A release
  // copy is stripped, as a download should be: the debug build's symbols make it fifteen times larger.
  enum class Copy { linked, release };
  fs::path make_bundle(const fs::path& at, const std::string& version, Copy copy = Copy::linked) const {
    const fs::path exe = at / "Contents/MacOS/cindral";
    fs::create_directories(exe.parent_path());
    const fs::path built = fs::path(CINDRAL_BINARY_DIR) / "app-macos/cindral";
    if (copy == Copy::release) {
      const std::string strip = "objcopy --strip-all '" + built.string() + "' '" + exe.string() + "'";
      EXPECT_EQ(std::system(strip.c_str()), 0) << strip;
    } else {
      std::error_code ec;
      fs::create_hard_link(built, exe, ec);
      if (ec) fs::copy_file(built, exe);
    }
    std::ofstream(at / "Contents/Info.plist") << "<plist><dict><key>CFBundleShortVersionString</key><string>"
                                              << version << "</string></dict></plist>";
    tool("codesign", {"-s", "-", at.string()});
    return at;
  }

  fs::path installed() const { return dir_.path / "home/Applications/Cindral.app"; }
  fs::path executable() const { return installed() / "Contents/MacOS/cindral"; }
  fs::path log_file() const { return dir_.path / "home/Library/Application Support/tessaro/cindral.log"; }
  std::string log() const { return test_support::read_file(log_file()); }

  // The windowed program's environment against `svc`: the media ingest when it has one, the carried FFmpeg.
  std::vector<std::string> env(const devsvc::Service& svc) const {
    const auto ingest = svc.ingest_port();
    std::vector<std::string> env;
    for (auto& e : dir_.env(svc.base_url(), ingest ? "127.0.0.1:" + std::to_string(*ingest) : "127.0.0.1:1")) {
      if (!e.starts_with("TESSARO_FFMPEG=")) env.push_back(e);
    }
    env.insert(env.end(), {"DISPLAY=" + display_.name(), "XAUTHORITY=/dev/null", "QT_QPA_PLATFORM=xcb",
                           "QT_QUICK_BACKEND=software", "CINDRAL_STANDIN_JOURNAL=" + journal_.string(),
                           "CINDRAL_STANDIN_TRIGGER=" + trigger_.string()});
    return env;
  }

  // Starts the program against `svc` (which has an ingest) and types the invite into its window; the service then
  // configures and starts a 720p30 H.264 stream, whose live status reaches the log file and the card.
  void go_live(devsvc::Service& svc, std::unique_ptr<AppProcess>& program, std::optional<e2e::XWindow>& w) const {
    ASSERT_TRUE(svc.next_receiver_ready(kLimit));
    program = start(svc);
    w = window_of(*program);
    ASSERT_TRUE(w);
    ASSERT_TRUE(shows(*w, points::kInviteSign)) << program->err() << log();
    ASSERT_TRUE(w->click(points::kInviteField).ok());
    ASSERT_TRUE(w->type(kInvite).ok());
    ASSERT_TRUE(w->key("Return").ok());

    const auto request = svc.wait_for_create_request(kLimit);
    ASSERT_TRUE(request) << program->err() << log();
    EXPECT_NE(request->body.find(kInvite), std::string::npos) << request->body;
    const auto inventory = svc.wait_for_message("inventory", kLimit);
    ASSERT_TRUE(inventory) << log();
    svc.send(R"({"type":"configure","config":{"source":{"type":"monitor","index":0},"codec":"h264",)"
             R"("resolution":720,"fps":30,"bitrateKbps":2000,"microphone":false,"exclusions":[]}})");
    const auto configured = svc.wait_for(
        [](const devsvc::Received& r) {
          return devsvc::message_type(r) == "state" && r.data.find(R"("resolution":720,"fps":30)") != std::string::npos;
        },
        kLimit, inventory->seq);
    ASSERT_TRUE(configured) << log();
    svc.send(R"({"type":"start"})");

    // The live status reaches the log file and the card.
    ASSERT_TRUE(eventually([&] { return log().find(" status ● Live  H.264 · 720p30 · 2 Mbit/s\n") != std::string::npos; }))
        << log();
    ASSERT_TRUE(shows(*w, points::kCardSign)) << log();
  }

  // The installed bundle (made as version 0.5.0 unless it exists) started in windowed mode against `svc`, with
  // `extra` on top of its environment.
  std::unique_ptr<AppProcess> start(const devsvc::Service& svc, const std::vector<std::string>& extra = {}) const {
    if (!fs::exists(executable())) make_bundle(installed(), "0.5.0");
    std::vector<std::string> e = env(svc);
    e.insert(e.end(), extra.begin(), extra.end());
    if (error_unread_) e.push_back("XDG_RUNTIME_DIR");  // unset: the toolkit warns at start-up
    Launch launch{{}, e, false, executable()};
    launch.hold_err = launch.held_full = error_unread_;
    return std::make_unique<AppProcess>(launch);
  }

  // A service whose media ingest keeps what arrives in the test's folder.
  devsvc::Options with_ingest() const {
    return {.port = 0, .ingest = devsvc::IngestOptions{.output = dir_.path / "got.mkv"}};
  }

  // The program's window once it shows, at its fixed size.
  std::optional<e2e::XWindow> window_of(const AppProcess& program) const {
    auto w = e2e::XWindow::find(display_.name(), "Cindral", kLimit);
    EXPECT_TRUE(w) << "no window\n" << program.err() << log();
    if (w) {
      EXPECT_EQ(w->width, 360);
      EXPECT_EQ(w->height, 320);
    }
    return w;
  }

  // True once the sign's pixels show, waiting at most `limit`.
  static bool shows(const e2e::XWindow& w, const points::Sign& sign, std::chrono::milliseconds limit = kLimit) {
    return w.wait(sign, limit).ok();
  }

  // Writes one line to the stand-in machine's trigger, as the system would deliver Cmd+Q or a log-out.
  void trigger(const std::string& line) const {
    int fd = -1;
    ASSERT_TRUE(eventually(
        [&] {  // the program opens its end when its loop runs
          fd = ::open(trigger_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return fd >= 0;
        }));
    const std::string text = line + "\n";
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  // The journal records named `what`.
  std::vector<nlohmann::json> journal(const std::string& what) const {
    std::vector<nlohmann::json> found;
    for (auto& r : json_lines(journal_)) {
      if (r["what"] == what) found.push_back(r);
    }
    return found;
  }

  AppDir dir_{"window"};
  e2e::VirtualDisplay display_{dir_.path / "xvfb.log"};
  // The program's standard error is a full pipe that nobody reads, and the toolkit warns into it at start-up.
  bool error_unread_ = false;
  const fs::path journal_ = dir_.path / "journal.jsonl";
  const fs::path trigger_ = dir_.path / "trigger";
};

// Where screenshots are kept, in the build tree.
fs::path screenshot(const std::string& name) {
  const fs::path dir = fs::path(CINDRAL_BINARY_DIR) / "window-e2e-shots";
  fs::create_directories(dir);
  return dir / name;
}

TEST_F(WindowE2e, InviteToLiveStreamThenCloseKeepQuitAndEndStream) {
  devsvc::Service svc(with_ingest());
  std::unique_ptr<AppProcess> program;
  std::optional<e2e::XWindow> w;
  go_live(svc, program, w);
  ASSERT_FALSE(HasFatalFailure());
  const fs::path shot = screenshot("live-card.png");
  fs::remove(shot);
  ASSERT_TRUE(w->shot(shot.string()).ok());
  EXPECT_EQ(test_support::read_file(shot).substr(0, 8), "\x89PNG\r\n\x1a\n");

  // Copy puts the full viewer link on the pasteboard.
  const auto sessions = svc.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const std::string viewer = svc.base_url() + "/" + sessions[0].id;
  ASSERT_TRUE(w->click(points::kViewerCopy).ok());
  const fs::path pasteboard = dir_.path / "root/pasteboard";
  EXPECT_TRUE(eventually([&] { return test_support::read_file(pasteboard) == viewer; }))
      << test_support::read_file(pasteboard) << " != " << viewer;

  // The close button asks first while the stream runs; "Keep streaming" goes back to the card.
  const auto before_close = svc.received().size();
  ASSERT_TRUE(w->close().ok());
  ASSERT_TRUE(shows(*w, points::kConfirmSign)) << log();
  ASSERT_TRUE(w->click(points::kKeepStreaming).ok());
  ASSERT_TRUE(shows(*w, points::kCardSign)) << log();
  EXPECT_EQ(program->wait(0ms), std::nullopt);
  for (const auto& r : svc.received(before_close))
    EXPECT_NE(devsvc::message_type(r), "end") << "kept streaming, yet the service got " << r.data;

  // Cmd+Q asks first too; "End stream" ends it with the service and leaves with code 0.
  trigger("quit");
  ASSERT_TRUE(shows(*w, points::kConfirmSign)) << log();
  ASSERT_TRUE(eventually([&] { return !journal("quit_request").empty(); }));
  EXPECT_EQ(journal("quit_request")[0]["args"], nlohmann::json({"none", "0"})) << "the quit is cancelled";
  const auto before_end = svc.received().size();
  ASSERT_TRUE(w->click(points::kEndStream).ok());
  EXPECT_TRUE(svc.wait_for_message("end", kLimit, before_end)) << log();
  EXPECT_EQ(program->wait(kLimit), 0) << log();
  EXPECT_TRUE(journal("terminate").empty()) << "the program left by itself";

  // The secrets never reach the log file.
  const std::string text = log();
  EXPECT_NE(text.find(" viewer link " + viewer + "\n"), std::string::npos) << text;
  EXPECT_EQ(count(text, sessions[0].publish_token), 0u) << text;
  EXPECT_EQ(count(text, sessions[0].host_key), 0u) << text;
}

TEST_F(WindowE2e, TheServiceEndingALiveSessionLeavesWithCodeZero) {
  devsvc::Service svc(with_ingest());
  std::unique_ptr<AppProcess> program;
  std::optional<e2e::XWindow> w;
  go_live(svc, program, w);
  ASSERT_FALSE(HasFatalFailure());
  // No question: the session is over, the program leaves with the session's code.
  svc.send(R"({"type":"ended","reason":"app_closed"})");
  EXPECT_EQ(program->wait(kLimit), 0) << log();
  EXPECT_TRUE(journal("quit_request").empty());
}

// Standard error is a full pipe that nobody reads, and the toolkit warns into it at start-up (XDG_RUNTIME_DIR is
// unset): the window still comes, and a confirmed end of a live stream and the close button on the card each leave
// with code 0 within the end's four seconds.
TEST_F(WindowE2e, AFullUnreadStandardErrorHoldsUpNoEnd) {
  error_unread_ = true;
  constexpr auto kEndBound = 4s;
  const auto ended_within_bound = [&](AppProcess& program, std::chrono::steady_clock::time_point from) {
    EXPECT_EQ(program.wait(kLimit), 0) << log();
    const auto took = std::chrono::steady_clock::now() - from;
    EXPECT_LT(took, kEndBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  };
  {
    SCOPED_TRACE("a live stream's confirmed end");
    devsvc::Service svc(with_ingest());
    std::unique_ptr<AppProcess> program;
    std::optional<e2e::XWindow> w;
    go_live(svc, program, w);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(w->close().ok());
    ASSERT_TRUE(shows(*w, points::kConfirmSign)) << log();
    const auto confirmed = std::chrono::steady_clock::now();
    ASSERT_TRUE(w->click(points::kEndStream).ok());
    ended_within_bound(*program, confirmed);
    EXPECT_TRUE(svc.wait_for_message("end", kLimit)) << log();
  }
  {
    SCOPED_TRACE("the close button on the card, the invite stored by the first run");
    devsvc::Service svc;
    const auto program = start(svc);
    const auto w = window_of(*program);
    ASSERT_TRUE(w);
    ASSERT_TRUE(shows(*w, points::kCardSign)) << log();
    ASSERT_TRUE(svc.wait_for_message("state", kLimit)) << log();
    EXPECT_NE(log().find("QStandardPaths: XDG_RUNTIME_DIR not set"), std::string::npos) << log();
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(w->close().ok());
    ended_within_bound(*program, closed);
    EXPECT_TRUE(svc.wait_for_message("end", kLimit)) << log();
  }
}

TEST_F(WindowE2e, MissingScreenPermissionEndsOnTheEndPageAndCloseLeavesWithCodeOne) {
  devsvc::Service svc;
  dir_.change_scenario([](nlohmann::json& s) { s["permissions"]["screen"] = false; });
  const auto program = start(svc);
  const auto w = window_of(*program);
  ASSERT_TRUE(w);

  std::optional<std::pair<int, int>> close;
  ASSERT_TRUE(eventually([&] { return (close = w->column(points::kCloseColumn, points::kRose)).has_value(); }))
      << program->err() << log();
  EXPECT_NE(log().find(" fatal Allow Cindral in System Settings › Privacy & Security › Screen & System Audio "
                       "Recording, then open Cindral again.\n"),
            std::string::npos)
      << log();
  EXPECT_FALSE(journal("screen_capture_request").empty()) << "the program asked for the permission";
  EXPECT_EQ(program->wait(0ms), std::nullopt) << "the end page waits for the user";
  ASSERT_TRUE(w->click({"close", points::kCloseColumn, (close->first + close->second) / 2}).ok());
  EXPECT_EQ(program->wait(kLimit), 1) << log() << test_support::read_file(journal_);
  EXPECT_TRUE(svc.create_requests().empty());
}

TEST_F(WindowE2e, WithoutADisplayTheWindowFailureIsNamed) {
  devsvc::Service svc;
  ASSERT_FALSE(fs::exists("/tmp/.X11-unix/X65000"));
  const auto program = start(svc, {"DISPLAY=:65000"});
  EXPECT_EQ(program->wait(kLimit), 134) << program->err();
  EXPECT_TRUE(program->err().ends_with("\nwindow\n")) << program->err();
  EXPECT_TRUE(svc.create_requests().empty());
}

TEST_F(WindowE2e, AnAcceptedUpdateIsDownloadedSwappedInAndRelaunched) {
  // The offer: the built program again, as version 0.6.0, signed and packed as the service serves it.
  const fs::path staging = dir_.path / "staging";
  make_bundle(staging / "Cindral.app", "0.6.0", Copy::release);
  const fs::path package = dir_.path / "Cindral-0.6.0.zip";
  tool("ditto", {"-c", "-k", staging.string(), package.string()});
  devsvc::Options options;
  options.update = devsvc::UpdateOptions{.package = package, .version = "0.6.0"};
  devsvc::Service svc(std::move(options));

  const auto program = start(svc);
  const auto w = window_of(*program);
  ASSERT_TRUE(w);
  ASSERT_TRUE(shows(*w, points::kUpdateSign)) << program->err() << log();

  // Watch for the progress bar from before the click: the download may be short.
  std::optional<e2e::HelperRun> progress;
  test_support::BoundedThread watcher([&] { progress = w->wait(points::kProgressSign, kLimit); }, "the progress watch");
  const bool clicked = w->click(points::kUpdate).ok();
  watcher.join_within(kLimit + test_support::kPatience);  // its own wait has the limit; this only stops a hang
  ASSERT_TRUE(clicked);
  EXPECT_TRUE(progress && progress->ok()) << "no download progress on the starting page\n" << log();

  // The swap, then the relaunch through open, then the old process leaves with code 0.
  EXPECT_EQ(program->wait(kLimit), 0) << program->err() << log();
  EXPECT_NE(test_support::read_file(installed() / "Contents/Info.plist").find("<string>0.6.0</string>"),
            std::string::npos);
  std::vector<std::string> open;
  for (const auto& r : dir_.tools_log()) {
    if (r["tool"] == "open") open = r["argv"].get<std::vector<std::string>>();
  }
  ASSERT_EQ(open.size(), 5u) << nlohmann::json(open).dump();
  EXPECT_EQ(open[1], "-n");
  EXPECT_EQ(open[2], "--env");
  EXPECT_EQ(open[3], "TESSARO_UPDATED_FROM=0.5.0");
  EXPECT_EQ(fs::path(open[4]), installed());

  // The system's part of open: the new copy starts with what open was given, and says what happened.
  const auto relaunched = start(svc, {open[3]});
  ASSERT_TRUE(eventually([&] { return log().find(" step Updated from 0.5.0 to ") != std::string::npos; }))
      << relaunched->err() << log();
  // It goes on to ask for the invite; the close button then leaves at once.
  const auto again = window_of(*relaunched);
  ASSERT_TRUE(again);
  ASSERT_TRUE(shows(*again, points::kInviteSign)) << log();
  ASSERT_TRUE(again->close().ok());
  EXPECT_EQ(relaunched->wait(kLimit), 0) << log();
}

}  // namespace
