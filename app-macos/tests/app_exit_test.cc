// The built program's exit codes and what it shows on the way out, its exact terminal bytes on a pseudo-terminal,
// and the inventory command, each run against an in-process development service.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_dir.h"
#include "app_process.h"
#include "core/build_settings.h"
#include "core/util/stream_writer.h"
#include "mac/inventory/inventory.h"
#include "probe_ffmpeg.h"
#include "service.h"
#include "test_support/poll.h"
#include "test_support/build_paths.h"

namespace {

using namespace std::chrono_literals;
using testing_support::AppDir;
using testing_support::AppProcess;
using testing_support::kInvite;
using testing_support::Launch;
using testing_support::Output;
using testing_support::Stream;

// Every wait below ends as soon as the program gets there; the limit only stops a hang (several programs probe
// their encoders at once here).
constexpr auto kLimit = test_support::kEndToEndPatience;

constexpr const char* kTerminalPermission =
    "Grant Terminal in System Settings > Privacy & Security > Screen & System Audio Recording, quit Terminal fully "
    "(Cmd+Q) and open the app again.";

void no_screen_permission(nlohmann::json& scenario) { scenario["permissions"]["screen"] = false; }

/// One way for the program to end, with standard input closed from the start.
struct ExitCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;                   // replacing the usual environment's entries
  std::function<void(AppDir&)> prepare;           // stored invite, scenario
  std::optional<devsvc::CreateAnswer> answer;     // the service's first creation answer
  int code;
  std::optional<std::string> out;                 // exact standard output, when it is known in full
  std::string out_has;                            // else a piece of it
  std::optional<std::string> err;                 // exact standard error, when checked
  std::function<void(const AppDir&, const std::string& out)> after;  // further checks
};

void stored(AppDir& d) { d.store_invite(kInvite); }

std::string warning(std::string_view text) { return "  ! " + std::string(text) + "\n"; }

TEST(AppExit, CodesAndMessages) {
  const std::string long_token(65, 't');
  const std::vector<ExitCase> cases = {
      {"unknown command", {"nope"}, {}, {}, {}, 2, "", {}, "unknown command nope\n", {}},
      {"empty command", {""}, {}, {}, {}, 2, "", {}, "unknown command \n", {}},
      {"no screen permission", {}, {}, [](AppDir& d) { d.change_scenario(no_screen_permission); }, {}, 1, {},
       warning(kTerminalPermission), {}, {}},
      {"inventory without permission", {"inventory"}, {},
       [](AppDir& d) { d.change_scenario(no_screen_permission); }, {}, 1, "", {},
       "Screen Recording is not granted to this terminal.\n", {}},
      {"ffmpeg missing", {}, {"TESSARO_FFMPEG=/missing/ffmpeg"}, stored, {}, 1, {},
       warning("ffmpeg not found: /missing/ffmpeg"), {}, {}},
      {"429 with a message", {}, {}, stored, devsvc::refused(429, "Too many streams right now"), 1, {},
       warning("Too many streams right now"), {}, {}},
      {"503 without a message", {}, {}, stored, devsvc::refused(503), 1, {},
       warning("The server refused the stream."), {}, {}},
      {"503 with a body that is no JSON", {}, {}, stored, devsvc::CreateAnswer{503, "busy", {}, {}}, 1, {},
       warning("The server refused the stream."), {}, {}},
      {"201 with a malformed session", {}, {}, stored, devsvc::created({"abc", "key", long_token}), 1, {},
       warning("The server sent an invalid session."), {}, {}},
      {"401 asks again, then input ends", {}, {}, stored, devsvc::refused(401), 1, {},
       warning("That invite was not accepted. Paste it again.") + "  Invite: ", {},
       [](const AppDir& d, const std::string& out) {
         EXPECT_EQ(d.settings().find(kInvite), std::string::npos) << d.settings();
         EXPECT_TRUE(out.ends_with("  Invite: ")) << out;
       }},
      {"input ends at the invite prompt", {}, {}, {}, {}, 1, {}, "  ✓ 2 monitors · 2 windows · ", {},
       [](const AppDir&, const std::string& out) { EXPECT_TRUE(out.ends_with("  Invite: ")) << out; }},
      // A FIFO that nobody opens at the settings path is a file that cannot be read: the start goes on.
      {"a FIFO at the settings path, input ends at the invite prompt", {}, {},
       [](AppDir& d) { ASSERT_EQ(::mkfifo((d.path / "config.json").c_str(), 0600), 0); }, {}, 1, {},
       "  ✓ 2 monitors · 2 windows · ", {},
       [](const AppDir& d, const std::string& out) {
         EXPECT_TRUE(out.ends_with("  Invite: ")) << out;
         EXPECT_TRUE(std::filesystem::is_fifo(d.path / "config.json"));
       }},
  };

  /// One case's service, folder and program, all started before any is waited for.
  struct Run {
    devsvc::Service svc;
    AppDir dir;
    std::unique_ptr<AppProcess> app;
    explicit Run(const ExitCase& c) : dir(c.name) {
      if (c.prepare) c.prepare(dir);
      if (c.answer) svc.script_create(*c.answer);
      Launch launch{c.args, dir.env(svc.base_url())};
      launch.env.insert(launch.env.end(), c.env.begin(), c.env.end());
      app = std::make_unique<AppProcess>(launch);
      app->close_input();
    }
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& c : cases) runs.push_back(std::make_unique<Run>(c));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto& run = *runs[i];
    SCOPED_TRACE(c.name);
    const auto code = run.app->wait(kLimit);
    const std::string out = run.app->out(), err = run.app->err();
    EXPECT_EQ(code, c.code) << out << err;
    if (c.out) {
      EXPECT_EQ(out, *c.out);
    }
    EXPECT_NE(out.find(c.out_has), std::string::npos) << out;
    if (c.err) {
      EXPECT_EQ(err, *c.err);
    }
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "a pipe gets no escape sequence";
    if (c.args.empty()) {
      EXPECT_EQ(out.rfind("\n  ● Cindral\n\n", 0), 0u) << out;
    }
    for (const auto& request : run.svc.create_requests()) {
      EXPECT_EQ(nlohmann::json::parse(request.body), (nlohmann::json{{"invite", kInvite}, {"version", "0.5.0"}}));
    }
    if (c.after) c.after(run.dir, out);
  }
}

// A fatal message waits on a pipe too: the prompt follows the message, and the program stays until a line
// arrives or the pipe closes, then leaves with the message's code. Terminal mode and the headless front end alike.
TEST(AppExit, FatalMessagesWaitForALineOrTheEndOfInput) {
  const std::string long_token(65, 't');
  struct Case {
    const char* name;
    std::optional<devsvc::CreateAnswer> answer;  // the refusal; none: a session that the service ends
    const char* ended;                           // the service's ending of that session
    bool headless;
    bool by_line;  // a line ends the wait; else the pipe's closing
    std::string message;
    int code;
  };
  const Case cases[] = {
      {"429 refusal, a line", devsvc::refused(429, "Too many streams right now"), nullptr, false, true,
       "Too many streams right now", 1},
      {"503 refusal, headless, the pipe closes", devsvc::refused(503), nullptr, true, false,
       "The server refused the stream.", 1},
      {"malformed session, a line", devsvc::created({"abc", "key", long_token}), nullptr, false, true,
       "The server sent an invalid session.", 1},
      {"replaced, the pipe closes", std::nullopt, R"({"type":"ended","reason":"replaced"})", false, false,
       "This invite started a stream somewhere else; this one ended.", 0},
      {"replaced, headless, a line", std::nullopt, R"({"type":"ended","reason":"replaced"})", true, true,
       "This invite started a stream somewhere else; this one ended.", 0},
  };
  struct Run {
    devsvc::Service svc;
    AppDir dir{"fatal"};
    std::unique_ptr<AppProcess> app;
    explicit Run(const Case& c) {
      dir.store_invite(kInvite);
      if (c.answer) svc.script_create(*c.answer);
      auto env = dir.env(svc.base_url());
      if (c.headless) env.push_back("TESSARO_HEADLESS=1");
      app = std::make_unique<AppProcess>(Launch{{}, env});
    }
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& c : cases) runs.push_back(std::make_unique<Run>(c));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto& run = *runs[i];
    SCOPED_TRACE(c.name);
    if (c.ended) {
      ASSERT_TRUE(run.svc.wait_for_message("state", kLimit)) << run.app->out() << run.app->err();
      run.svc.send(c.ended);
    }
    const std::string warned = warning(c.message);
    const std::string asked = "\n  Press Enter to close. ";
    if (c.headless) {
      // The event printer runs beside the front end: an event line may fall between the warning and the prompt.
      ASSERT_TRUE(run.app->wait_for_output(warned, kLimit)) << run.app->out() << run.app->err();
      ASSERT_TRUE(run.app->wait_for_output(asked, kLimit)) << run.app->out() << run.app->err();
      EXPECT_LT(run.app->out().find(warned), run.app->out().rfind(asked)) << run.app->out();
    } else {
      ASSERT_TRUE(run.app->wait_for_output(warned + asked, kLimit)) << run.app->out() << run.app->err();
      EXPECT_TRUE(run.app->out().ends_with(warned + asked)) << run.app->out();
    }
    EXPECT_EQ(run.app->wait(0ms), std::nullopt) << "it waits";
    if (c.by_line) {
      run.app->type("\n");
    } else {
      run.app->close_input();
    }
    EXPECT_EQ(run.app->wait(kLimit), c.code) << run.app->out() << run.app->err();
  }
}

// Result 2 of the session loop: a revoked invite is removed from the settings file and asked for again.
TEST(AppExit, ARevokedInviteIsForgottenAndAskedForAgain) {
  devsvc::Service svc;
  AppDir dir("revoked");
  dir.store_invite(kInvite);
  AppProcess app(Launch{{}, dir.env(svc.base_url())});
  ASSERT_TRUE(svc.wait_for_message("state", kLimit)) << app.out() << app.err();
  const std::size_t before = app.out().size();
  svc.send(R"({"type":"ended","reason":"invite_revoked"})");
  const std::string asked = warning("Your invite was revoked. Paste a new one.") + "  Invite: ";
  ASSERT_TRUE(app.wait_for_output(asked, kLimit, before)) << app.out() << app.err();
  EXPECT_TRUE(app.out().ends_with(asked)) << app.out();
  EXPECT_EQ(dir.settings().find(kInvite), std::string::npos) << dir.settings();
  EXPECT_EQ(svc.create_requests().size(), 1u) << "no new session before a new invite";
  app.close_input();
  EXPECT_EQ(app.wait(kLimit), 1) << "the end of input at the invite prompt";
}

// The creation outcomes that retry show the client's reason in the warning at once.
TEST(AppExit, CreationFailuresAreRetriedWithTheirReason) {
  struct Case {
    const char* name;
    std::optional<devsvc::CreateAnswer> answer;  // none: nothing listens at the service's address
    std::string reason;                          // the start of the reason shown
  };
  const Case cases[] = {
      {"HTTP 200", devsvc::CreateAnswer{200, R"({"id":"a","hostKey":"b","publishToken":"c"})", {}, {}}, "HTTP 200"},
      {"unparseable 201", devsvc::CreateAnswer{201, "oops", {}, {}},
       "error decoding response body: expected value at line 1 column 1"},
      {"transport failure", std::nullopt, "Failed to connect to 127.0.0.1 port 1"},
  };
  struct Run {
    devsvc::Service svc;
    AppDir dir{"retry"};
    std::unique_ptr<AppProcess> app;
    explicit Run(const Case& c) {
      dir.store_invite(kInvite);
      if (c.answer) svc.script_create(*c.answer);
      app = std::make_unique<AppProcess>(Launch{{}, dir.env(c.answer ? svc.base_url() : "http://127.0.0.1:1")});
    }
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& c : cases) runs.push_back(std::make_unique<Run>(c));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto& run = *runs[i];
    SCOPED_TRACE(c.name);
    const std::string warned = "  ! Server unreachable (" + c.reason;
    ASSERT_TRUE(run.app->wait_for_output(warned, kLimit)) << run.app->out() << run.app->err();
    const std::string out = run.app->out();
    const std::string line = out.substr(out.find(warned), out.find('\n', out.find(warned)) - out.find(warned));
    EXPECT_TRUE(line.ends_with("); trying again in 1 s (attempt 1)")) << line;
    run.app->signal(SIGTERM);
    EXPECT_EQ(run.app->wait(kLimit), 0) << run.app->out() << run.app->err();
  }
}

TEST(AppExit, TerminationSignalsEndWithCodeZero) {
  struct Case {
    const char* name;
    int signal;
    int times;
    bool session;  // a live session acknowledges the end; at the invite prompt nobody does
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, 1, true},
      {"SIGINT twice", SIGINT, 2, true},
      {"SIGHUP", SIGHUP, 1, true},
      {"SIGTERM at the invite prompt", SIGTERM, 1, false},
  };
  struct Run {
    devsvc::Service svc;
    AppDir dir{"signal"};
    std::unique_ptr<AppProcess> app;
    explicit Run(const Case& c) {
      if (c.session) dir.store_invite(kInvite);
      app = std::make_unique<AppProcess>(Launch{{}, dir.env(svc.base_url())});
    }
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& c : cases) runs.push_back(std::make_unique<Run>(c));
  // Every program gets its signal before any is waited for, so the 4-second wait overlaps the others.
  std::vector<std::chrono::steady_clock::time_point> signalled;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto& run = *runs[i];
    if (c.session) {
      ASSERT_TRUE(run.svc.wait_for_message("state", kLimit)) << c.name << run.app->err();
    } else {
      ASSERT_TRUE(run.app->wait_for_output("  Invite: ", kLimit)) << c.name << run.app->out() << run.app->err();
    }
    signalled.push_back(std::chrono::steady_clock::now());
    for (int n = 0; n < c.times; ++n) run.app->signal(c.signal);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto& run = *runs[i];
    EXPECT_EQ(run.app->wait(kLimit), 0) << run.app->out() << run.app->err();
    if (c.session) {
      // The engine ended the session before the program left: the service was told.
      EXPECT_TRUE(run.svc.wait_for_message("end", kLimit));
    } else {
      // Nothing acknowledges the end, so the program gives the session its 4 seconds.
      EXPECT_GE(std::chrono::steady_clock::now() - signalled[i], 3s);
      EXPECT_TRUE(run.svc.create_requests().empty());
    }
  }
}

// The terminal's bytes, exactly: title, header, the terminal-mode warning, the inventory lines, the invite
// question answered wrongly and then rightly, the links, and a refusal that waits for Enter.
TEST(AppTerminal, ExactBytesOnAPseudoTerminal) {
  devsvc::Service svc;
  AppDir dir("pty");
  AppProcess app(Launch{{}, dir.env(svc.base_url()), true});
  const auto bold = [](std::string_view t) { return "\x1b[1m" + std::string(t) + "\x1b[0m"; };
  const auto dim = [](std::string_view t) { return "\x1b[2m" + std::string(t) + "\x1b[0m"; };
  const auto warn = [](std::string_view t) {
    return "  \x1b[93m!\x1b[0m \x1b[93m" + std::string(t) + "\x1b[0m\n";
  };
  const std::string prompt = "  " + bold("Invite:") + " ";

  ASSERT_TRUE(app.wait_for_output(prompt, kLimit)) << app.out() << app.err();
  const std::string start = "\x1b]0;tessaro\x07"
                            "\n  \x1b[1;91m●\x1b[0m " + bold("Cindral") + "\n\n" +
                            warn(std::string("Cindral for Mac is now an app. Download it at ") +
                                 build::download_page) +
                            "  " + dim("Checking displays, windows, audio and encoders…") + "\n" +
                            "  \x1b[92m✓\x1b[0m 2 monitors · 2 windows · ";
  std::string out = app.out();
  EXPECT_EQ(out.substr(0, start.size()), start);
  ASSERT_TRUE(out.ends_with(prompt)) << out;
  const std::size_t asked = out.size();

  app.type("not an invite\n");
  const std::string again = warn("That doesn't look like an invite (26 letters and digits 2-7).") + prompt;
  ASSERT_TRUE(app.wait_for_output(again, kLimit, asked)) << app.out();
  EXPECT_EQ(app.out().substr(asked), again);
  const std::size_t asked_again = app.out().size();

  svc.script_create(devsvc::created({"sess1", "hostkey1", "token1"}));
  app.type("  ABCDEFGHIJKLMNOPQRSTUVWXYZ \n");
  const std::string viewer = svc.base_url() + "/sess1", control = viewer + "#hostkey1";
  const std::string blank(12, ' ');
  const std::string links = "\n  " + bold("Viewer link ") + "  \x1b[1;96m" + viewer + "\x1b[0m\n" +
                            "  " + blank + "  " + dim("send this one to your friends") + "\n" +
                            "  " + bold("Control page") + "  " + dim(control) + "\n" +
                            "  " + blank + "  " + dim("opens in your browser; keep it to yourself") + "\n" +
                            "\n  " + dim("Closing this window ends the stream.") + "\n\n";
  ASSERT_TRUE(app.wait_for_output(links, kLimit, asked_again)) << app.out();
  EXPECT_EQ(app.out().substr(asked_again, links.size()), links);
  const auto request = svc.wait_for_create_request(kLimit);
  ASSERT_TRUE(request);
  EXPECT_EQ(nlohmann::json::parse(request->body)["invite"], kInvite);

  // The service ends this session with a reason that asks for a new one; the next creation is refused.
  ASSERT_TRUE(svc.wait_for_message("state", kLimit));
  svc.script_create(devsvc::refused(503, "Come back later"));
  svc.send(R"({"type":"ended","reason":"expired"})");
  const std::string refusal = warn("Come back later") + "\n  " + bold("Press Enter to close.") + " ";
  ASSERT_TRUE(app.wait_for_output(refusal, kLimit, asked_again)) << app.out();
  EXPECT_TRUE(app.out().ends_with(refusal)) << app.out();
  EXPECT_FALSE(app.wait(0ms)) << "it waits for Enter";
  app.type("\n");
  EXPECT_EQ(app.wait(kLimit), 1) << app.out() << app.err();
  EXPECT_NE(app.out().find("  " + dim("The session expired; creating a new link…") + "\n"), std::string::npos);

  const auto tools = dir.tools_log(1);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["argv"], nlohmann::json({"/usr/bin/open", control}));
}

TEST(AppInventory, PrintsIndentedJsonAndTheTime) {
  AppDir dir("inventory");
  // A scripted FFmpeg answers the probes at once, so what is printed does not hang on the machine's speed (the
  // real encoder is probed by the inventory's own tests).
  const auto ffmpeg = testing_support::write_probe_ffmpeg(dir.path / "ffmpeg", dir.path / "probes.log",
                                                          "h264_videotoolbox");
  Launch launch{{"inventory", "further", "arguments"}, dir.env("http://127.0.0.1:1")};
  launch.env.push_back("TESSARO_FFMPEG=" + ffmpeg.string());
  AppProcess app(launch);
  app.close_input();
  ASSERT_EQ(app.wait(kLimit), 0) << app.err();
  EXPECT_EQ(test_support::read_file(dir.path / "probes.log"), "h264_videotoolbox\nlibx264\n");
  const std::string out = app.out();
  ASSERT_TRUE(out.starts_with("{\n  \"type\": \"inventory\",\n")) << out;
  const auto parsed = nlohmann::ordered_json::parse(out);
  EXPECT_EQ(parsed.dump(2) + "\n", out) << "two spaces a level, one line end after the closing brace";
  EXPECT_EQ(parsed["monitors"].size(), 2u);
  EXPECT_EQ(parsed["encoders"], nlohmann::ordered_json::parse(R"([{"codec":"h264","encoder":"libx264"}])"));
  EXPECT_TRUE(std::regex_match(app.err(), std::regex("inventory in [0-9]+\\.[0-9] s\n"))) << app.err();
}

// The inventory command owes its reader the whole JSON, which a script relies on: a reader that comes late still
// gets all of it (a machine with thousands of windows makes it many times what the pipe holds), and a standard
// output that does not take it all makes it say so and give 1, once the stalled-reader limit has passed for a
// reader that takes nothing.
TEST(AppInventory, TheWholeJsonReachesALateReaderOrTheCodeIsOne) {
  constexpr std::size_t kWindows = 3000;
  // Longer than an end that must be quick gives its streams.
  constexpr auto kLate = 2s;
  // What leaving takes once the limit has passed.
  constexpr auto kLeaving = 4s;
  const std::string timing = "inventory in [0-9]+\\.[0-9] s\n";
  const std::string not_whole = timing + "inventory: standard output did not take the whole inventory\n";
  enum class Reader {
    reads,  // all along, if the output is a pipe
    late,   // once the pipe is full and kLate has passed
    never,  // nothing: the pipe stays full
  };
  struct Case {
    const char* name;
    Output out;
    Reader reader;
    int code;
    std::string err;  // a pattern
  };
  const Case cases[] = {
      {"a reader that comes late", Output::pipe, Reader::late, 0, timing},
      {"a reader that never reads", Output::pipe, Reader::never, 1, not_whole},
      {"a reader that is gone (EPIPE)", Output::reader_gone, Reader::reads, 1, not_whole},
      {"a full device (ENOSPC)", Output::full_device, Reader::reads, 1, not_whole},
  };
  struct Run {
    AppDir dir{"inventory-whole"};
    std::unique_ptr<AppProcess> app;
    explicit Run(const Case& c) {
      dir.change_scenario([](nlohmann::json& scenario) {
        for (std::size_t i = 0; i < kWindows; ++i) {
          scenario["windows"].push_back({{"id", 1000 + i},
                                         {"title", "Window " + std::to_string(i)},
                                         {"frame", {0, 0, 800, 600}},
                                         {"owner_pid", 501}});
        }
      });
      const auto ffmpeg = testing_support::write_probe_ffmpeg(dir.path / "ffmpeg", dir.path / "probes.log",
                                                              "h264_videotoolbox");
      Launch launch{{"inventory"}, dir.env("http://127.0.0.1:1")};
      launch.env.push_back("TESSARO_FFMPEG=" + ffmpeg.string());
      launch.hold_out = c.reader != Reader::reads;
      launch.out = c.out;
      app = std::make_unique<AppProcess>(launch);
      app->close_input();
    }
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& c : cases) runs.push_back(std::make_unique<Run>(c));
  // When each held pipe was seen full, before any program is waited for.
  std::vector<std::chrono::steady_clock::time_point> fulls;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto& app = *runs[i]->app;
    if (cases[i].reader != Reader::reads) {
      ASSERT_TRUE(test_support::poll_until([&] { return app.unread(Stream::out) >= app.capacity(Stream::out); },
                                           kLimit))
          << cases[i].name << ": " << app.err();
    }
    fulls.push_back(std::chrono::steady_clock::now());
  }

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto& app = *runs[i]->app;
    SCOPED_TRACE(c.name);
    const auto full = fulls[i];
    if (c.reader == Reader::late) {
      EXPECT_EQ(app.wait(kLate), std::nullopt) << "it waits while the reader is away";
      app.read_held();
    }
    EXPECT_EQ(app.wait(util::kStalledReader + kLimit), c.code) << app.err();
    if (c.reader == Reader::never) {
      const auto took = std::chrono::steady_clock::now() - full;
      EXPECT_LT(took, util::kStalledReader + kLeaving)
          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the pipe was full";
    }
    EXPECT_TRUE(std::regex_match(app.err(), std::regex(c.err))) << app.err();
    if (c.code != 0) continue;
    const std::string out = app.out();
    const bool json = nlohmann::ordered_json::accept(out);
    EXPECT_TRUE(json) << out.size() << " bytes, ending in "
                      << out.substr(out.size() - std::min<std::size_t>(out.size(), 200));
    if (!json) continue;
    const auto parsed = nlohmann::ordered_json::parse(out);
    EXPECT_EQ(parsed.dump(2) + "\n", out);
    EXPECT_EQ(parsed["windows"].size(), inventory::kMaxWindows) << "as many as the inventory lists";
    EXPECT_GT(out.size(), 10 * app.capacity(Stream::out)) << "many times what the pipe holds";
  }
}

// When the carried FFmpeg cannot be written out, the Homebrew FFmpeg found by its macOS name is the one that is
// checked and run: the start-up accepts it and the encoder probes start it.
TEST(AppInventory, AHomebrewFfmpegFoundAfterAFailedWriteOutIsCheckedAndRun) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out_has;
  };
  const Case cases[] = {
      {"inventory command", {"inventory"}, 0, R"("encoders": [)" "\n" R"(    {)" "\n" R"(      "codec": "h264",)"},
      {"start-up, input ends at the invite prompt", {}, 1, "  ✓ 2 monitors · 2 windows · H.264 via x264 (CPU)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppDir dir("homebrew");
    const auto ffmpeg =
        testing_support::write_probe_ffmpeg(dir.path / "brewed-ffmpeg", dir.path / "probes.log", "h264_videotoolbox");
    const std::string install = "'" + std::string(CINDRAL_SUPPORT_BIN) + "/standin-tools' install '" +
                                (dir.path / "root").string() + "' '" + ffmpeg.string() + "'";
    ASSERT_EQ(std::system(install.c_str()), 0);
    test_support::write_file(dir.path / "not-a-folder", "x");  // the support folder cannot be made under HOME
    Launch launch{c.args, {}};
    for (auto& entry : dir.env("http://127.0.0.1:1"))
      if (!entry.starts_with("TESSARO_FFMPEG=")) launch.env.push_back(entry);
    launch.env.push_back("HOME=" + (dir.path / "not-a-folder").string());
    AppProcess app(launch);
    app.close_input();
    EXPECT_EQ(app.wait(kLimit), c.code) << app.out() << app.err();
    const std::string out = app.out();
    EXPECT_NE(out.find(warning("Could not write ffmpeg to " + (dir.path / "not-a-folder").string() +
                               "/Library/Application Support/tessaro: Not a directory")),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("ffmpeg not found"), std::string::npos) << out;
    EXPECT_NE(out.find(c.out_has), std::string::npos) << out;
    EXPECT_EQ(test_support::read_file(dir.path / "probes.log"), "h264_videotoolbox\nlibx264\n");
  }
}

}  // namespace
