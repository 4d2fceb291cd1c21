// The window path of the ui operations: once a window is registered every operation logs a time-stamped line on
// standard error and hands an event to the window; the questions wait for the window's answers. Registration is
// process-wide and permanent, so each case runs in a child process of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <regex>
#include <sstream>
#include <vector>

#include "shell_output.h"
#include "mac/ui/ui.h"

namespace {

// The mutex guards events: the window's sink takes it for each append, and the checks take it
// while they read.
struct Recorded {
  std::mutex mutex;
  std::vector<view::Event> events;
};

// What reaches standard error while `body` runs.
std::string capture_stderr(const std::function<void()>& body) {
  // A temporary file, unlike a pipe, needs no reader while body runs, so long output cannot block
  // it.
  std::FILE* file = std::tmpfile();
  testing_support::settle_standard_streams();
  const int saved = ::dup(2);
  ::dup2(::fileno(file), 2);
  body();
  testing_support::settle_standard_streams();
  ::dup2(saved, 2);
  ::close(saved);
  std::string out;
  // Descriptor 2 shared this file's offset, which now stands after the last byte written, so
  // reading has to go back to the start.
  std::rewind(file);
  char buf[4096];
  // Appending by count keeps a short last block and any zero bytes intact.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) out.append(buf, n);
  std::fclose(file);
  return out;
}

// Checks collected in the child and reported on its standard error; the exit code says whether all held.
struct Verdict {
  // gtest checks that fail in the child would not be counted by the parent, so faults are gathered
  // as text. A failed check does not stop the run, and one run can list several.
  std::ostringstream faults;
  void expect(bool ok, const std::string& what) {
    if (!ok) faults << "FAULT " << what << "\n";
  }
  [[noreturn]] void finish() {
    const std::string text = faults.str();
    // Printed through "%s" because the faults quote captured output, which may hold percent signs.
    std::fprintf(stderr, "%s", text.empty() ? "all rows ok\n" : text.c_str());
    // _exit runs no destructors and flushes no stdio buffers, so the text has to be out before it.
    std::fflush(stderr);
    ::_exit(text.empty() ? 0 : 1);
  }
};

// The sink holds its own share of the record, because the registration outlives this call; the
// caller reads through the other. The receivers are moved in, and the caller keeps the senders to
// play the window's part.
std::shared_ptr<Recorded> register_window(util::BlockingReceiver<std::string> invites,
                                          util::BlockingReceiver<bool> answers) {
  auto recorded = std::make_shared<Recorded>();
  ui::use_window({[recorded](view::Event e) {
                    std::lock_guard lock(recorded->mutex);
                    recorded->events.push_back(std::move(e));
                  },
                  std::move(invites), std::move(answers)});
  return recorded;
}

// Runs in the child and leaves through finish, whose exit code and text the parent checks.
[[noreturn]] void every_operation() {
  Verdict v;
  auto [invite_tx, invite_rx] = util::blocking_channel<std::string>();
  auto [answer_tx, answer_rx] = util::blocking_channel<bool>();
  auto recorded = register_window(std::move(invite_rx), std::move(answer_rx));
  v.expect(ui::window() != nullptr, "registered");
  // A second registration is dropped: events keep going to the first sink.
  auto [other_tx, other_rx] = util::blocking_channel<std::string>();
  auto [other_answer_tx, other_answer_rx] = util::blocking_channel<bool>();
  // Were this registration to win, its empty sink would swallow the events and the count of nine
  // below would fail.
  ui::use_window({[](view::Event) {}, std::move(other_rx), std::move(other_answer_rx)});

  // Both answers are queued before the questions are asked. No other thread plays the window here,
  // so a question asked first would wait for ever.
  invite_tx.send("abcdefghijklmnopqrstuvwx23");
  answer_tx.send(true);
  protocol::StreamConfig config;
  config.resolution = 1080;
  config.fps = 60;
  config.bitrate_kbps = 8000;

  std::string invite;
  bool answer = false;
  std::string out;
  // Standard output is captured inside the capture of standard error, so that text sent to the
  // wrong stream shows up as a fault.
  const std::string err = capture_stderr([&] {
    out = testing_support::capture_pipe([&] {
      ui::init();
      ui::header();
      ui::prompt("Invite:");
      ui::step("Checking displays");
      ui::ok("Ready");
      ui::warn("Slow network");
      ui::links("https://v/s/1", "https://v/s/1#secretkey");
      ui::status(1, 1, config, std::nullopt);
      ui::download("0.6.0", 42);
      invite = ui::ask_invite("That invite was not accepted. Paste it again.");
      answer = ui::ask_update("0.5.0", "0.6.0");
      ui::fatal("ffmpeg not found: /x");
    });
  });
  v.expect(out.empty(), "nothing on standard output, got: " + out);
  v.expect(invite == "abcdefghijklmnopqrstuvwx23", "invite answer");
  v.expect(answer, "update answer");

  // regex_match must cover the whole output, so a line from init, header, prompt, download or
  // either question would fail it, as would a change of order.
  const std::regex log_lines(
      "\\d\\d:\\d\\d:\\d\\d step Checking displays\n"
      "\\d\\d:\\d\\d:\\d\\d ok Ready\n"
      "\\d\\d:\\d\\d:\\d\\d warn Slow network\n"
      "\\d\\d:\\d\\d:\\d\\d viewer link https://v/s/1\n"
      "\\d\\d:\\d\\d:\\d\\d status ● Live  H.265 · 1080p60 · 8 Mbit/s\n"
      "\\d\\d:\\d\\d:\\d\\d fatal ffmpeg not found: /x\n");
  v.expect(std::regex_match(err, log_lines), "log lines, got:\n" + err);
  // The window's event carries the control address, key included, while the log gets the viewer
  // address alone.
  v.expect(err.find("secretkey") == std::string::npos, "the control page address is never logged");

  std::lock_guard lock(recorded->mutex);
  const auto& e = recorded->events;
  // Twelve operations ran, and init, header and prompt send nothing, which leaves nine.
  v.expect(e.size() == 9, "nine events, got " + std::to_string(e.size()));
  // expect does not stop on a wrong count, so this test keeps the indexes in range.
  if (e.size() == 9) {
    using E = view::Event;
    v.expect(std::get<E::Step>(e[0].value).text == "Checking displays", "step");
    v.expect(std::get<E::Ok>(e[1].value).text == "Ready", "ok");
    // A notice may carry no text; that becomes an empty string, which fails the pattern. Its time
    // is hours and minutes, without the log's seconds.
    const auto notice = std::get<E::Notice>(e[2].value).text.value_or("");
    v.expect(std::regex_match(notice, std::regex("\\d\\d:\\d\\d Slow network")), "notice: " + notice);
    const auto& links = std::get<E::Links>(e[3].value);
    v.expect(links.viewer == "https://v/s/1" && links.control == "https://v/s/1#secretkey", "links");
    const auto& status = std::get<E::Status>(e[4].value);
    v.expect(status.kind == 1 && status.text == "● Live  H.265 · 1080p60 · 8 Mbit/s", "status");
    const auto& progress = std::get<E::Progress>(e[5].value);
    // The window gets the percentage as a number and a text without the bar that the terminal
    // draws.
    v.expect(progress.percent == 42 && progress.text == "Downloading 0.6.0… 42%", "progress");
    v.expect(std::get<E::Invite>(e[6].value).error == "That invite was not accepted. Paste it again.", "invite");
    const auto& update = std::get<E::Update>(e[7].value);
    v.expect(update.current == "0.5.0" && update.offered == "0.6.0", "update");
    v.expect(std::get<E::Fatal>(e[8].value).text == "ffmpeg not found: /x", "fatal");
  }
  v.finish();
}

TEST(UiWindowDeathTest, EveryOperationLogsAndSendsItsEvent) {
  // The threadsafe style starts the test program afresh for the child, so the registration never
  // touches the parent or another case.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(every_operation(), testing::ExitedWithCode(0), "all rows ok");
}

// Registers a window whose invite or answer channel has no sender left, then asks; returns only on a fault.
void ask_without_sender(bool invite) {
  // Both senders start out alive, and just the one for the question asked is moved into a block
  // and destroyed there. The question then finds its channel closed. Should it return, exit code 3
  // tells that apart from the expected 0.
  auto [tx, rx] = util::blocking_channel<std::string>();
  auto [atx, arx] = util::blocking_channel<bool>();
  register_window(std::move(rx), std::move(arx));
  if (invite) {
    { auto gone = std::move(tx); }
    (void)ui::ask_invite(std::nullopt);
  } else {
    { auto gone = std::move(atx); }
    (void)ui::ask_update("0.5.0", "0.6.0");
  }
  ::_exit(3);
}

TEST(UiWindowDeathTest, AClosedChannelEndsTheProcessWithZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts any standard error, so the exit code alone decides.
  EXPECT_EXIT(ask_without_sender(true), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(ask_without_sender(false), testing::ExitedWithCode(0), "");
}

}  // namespace
