// The terminal front end: status texts, the inventory summary, and lines on a pipe (plain) and a terminal
// (coloured, with the title).
#include <gtest/gtest.h>

#include "core/protocol/inventory.h"
#include "shell_output.h"
#include "mac/ui/ui.h"
#include "core/update/terminal.h"

namespace {

using testing_support::capture_pipe;
using testing_support::capture_pty;

// Resolution and frame rate stay fixed so that a row of the status table varies just the bitrate.
protocol::StreamConfig config(std::uint32_t kbps) {
  protocol::StreamConfig c;
  c.resolution = 1080;
  c.fps = 60;
  c.bitrate_kbps = kbps;
  return c;
}

// The table fixes how the raw state and codec bytes become text. Bitrate goes from kbit/s to
// Mbit/s with a decimal place only where needed: 6000 gives "6", 4500 gives "4.5".
TEST(StatusText, Table) {
  struct Case {
    std::uint8_t state, codec;
    std::uint32_t kbps;
    std::optional<std::string> failure;
    std::string text;
  };
  // Unknown codec bytes such as 7 and 255 show as "?" instead of failing, and the unlisted state 9
  // takes the error form. A failure that is absent or empty reads "unknown". Other failures are
  // cut at the first line break, so "a\r\nb" leaves "a" and "\nlater" leaves nothing after "Error:
  // ": the test for empty text comes before the cut.
  const Case cases[] = {
      {0, 2, 6000, std::nullopt, "■ Stopped"},
      {1, 2, 6000, std::nullopt, "● Live  H.264 · 1080p60 · 6 Mbit/s"},
      {1, 1, 4500, std::nullopt, "● Live  H.265 · 1080p60 · 4.5 Mbit/s"},
      {1, 0, 12000, std::nullopt, "● Live  AV1 · 1080p60 · 12 Mbit/s"},
      {1, 255, 6000, std::nullopt, "● Live  ? · 1080p60 · 6 Mbit/s"},
      {1, 7, 6000, std::nullopt, "● Live  ? · 1080p60 · 6 Mbit/s"},
      {2, 2, 6000, std::nullopt, "↻ Restarting…"},
      {3, 2, 6000, std::nullopt, "! Error: unknown"},
      {3, 2, 6000, "", "! Error: unknown"},
      {3, 2, 6000, "a\r\nb", "! Error: a"},
      {3, 2, 6000, "\nlater", "! Error: "},
      {9, 2, 6000, "boom", "! Error: boom"},
  };
  for (const auto& c : cases) {
    // The state is cast to int because a uint8_t would be streamed as a character, mostly an
    // unprintable one here.
    EXPECT_EQ(ui::status_text(c.state, c.codec, config(c.kbps), c.failure), c.text) << int(c.state);
  }
}

TEST(Summary, CountsCodecsAndFamily) {
  protocol::Inventory inv;
  inv.monitors.resize(1);
  // With no encoders the codec list is empty, which leaves two spaces before "via", and the family
  // falls back to x264.
  EXPECT_EQ(ui::summary(inv), "1 monitor · 0 windows ·  via x264 (CPU)");

  inv.monitors.resize(2);
  inv.windows.resize(1);
  // H.264 is offered twice but must be named once, and one VideoToolbox encoder is enough to name
  // that family although libx264 is there too.
  inv.encoders = {{protocol::Codec::h264, "h264_videotoolbox"},
                  {protocol::Codec::h265, "hevc_videotoolbox"},
                  {protocol::Codec::h264, "libx264"}};
  EXPECT_EQ(ui::summary(inv), "2 monitors · 1 window · H.264, H.265 via VideoToolbox");

  inv.encoders = {{protocol::Codec::h264, "libx264"}};
  EXPECT_EQ(ui::summary(inv), "2 monitors · 1 window · H.264 via x264 (CPU)");
}

// The bar has 20 cells: 47% is 9.4 of them, drawn as 9 full and 11 light.
TEST(DownloadLine, Bar) {
  std::string bar;
  for (int i = 0; i < 9; ++i) bar += "█";
  for (int i = 0; i < 11; ++i) bar += "░";
  EXPECT_EQ(update::download_line("0.6.0", 47), "Downloading 0.6.0…  " + bar + "  47%");
  std::string full;
  for (int i = 0; i < 20; ++i) full += "█";
  // Above 100 the bar stops at its 20 cells, while the number is printed as given.
  EXPECT_EQ(update::download_line("x", 200), "Downloading x…  " + full + "  200%");
}

// No input at all (nullopt) means no, but a blank line means yes. Surrounding white space, the
// carriage return included, and letter case do not count.
TEST(UpdateAnswer, Words) {
  EXPECT_FALSE(update::answer(std::nullopt));
  EXPECT_TRUE(update::answer(std::string("  ")));
  EXPECT_TRUE(update::answer(std::string(" Yes\r")));
  EXPECT_TRUE(update::answer(std::string("y")));
  EXPECT_FALSE(update::answer(std::string("nope")));
}

// The two ui flags are process-wide, so they are cleared before and after each case. Otherwise
// colour switched on by a terminal case would put escape codes into a later pipe case.
class TerminalOutput : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    ui::COLOR = false;
    ui::PROGRESS_LINE = false;
  }
};

TEST_F(TerminalOutput, PipeGetsPlainLines) {
  const std::string out = capture_pipe([] {
    ui::init();
    ui::header();
    ui::step("Checking");
    ui::ok("Done");
    ui::warn("Careful");
    ui::prompt("Invite:");
  });
  // The prompt ends with a space and no line break, so that the answer is typed on the same line.
  EXPECT_EQ(out, "\n  ● Cindral\n\n  Checking\n  ✓ Done\n  ! Careful\n  Invite: ");
  // init ran with a pipe as standard output and so must have left colour off.
  EXPECT_FALSE(ui::COLOR);
}

TEST_F(TerminalOutput, LinksBlockOnAPipe) {
  const std::string out = capture_pipe([] { ui::links("https://s/abc", "https://s/abc#key"); });
  EXPECT_EQ(out,
            "\n"
            "  Viewer link   https://s/abc\n"
            "                send this one to your friends\n"
            "  Control page  https://s/abc#key\n"
            "                opens in your browser; keep it to yourself\n"
            "\n"
            "  Closing this window ends the stream.\n"
            "\n");
}

// A pipe cannot redraw a line, so progress is thinned out: 101 calls, one for each percent from 0
// to 100, give 11 whole lines for 0, 10 and so on to 100.
TEST_F(TerminalOutput, PipeDownloadWritesEveryTenPercent) {
  const std::string out = capture_pipe([] {
    for (int p = 0; p <= 100; ++p) ui::download("0.6.0", static_cast<std::uint8_t>(p));
  });
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 11);
  EXPECT_NE(out.find("  Downloading 0.6.0… 40%\n"), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  // Lines on a pipe are complete when written, so no open progress line is left for the next
  // message to end.
  EXPECT_FALSE(ui::PROGRESS_LINE);
}

TEST_F(TerminalOutput, PipeStatusLineHasTimeAndPlainText) {
  const std::string out = capture_pipe([] { ui::status(1, 2, config(6000), std::nullopt); });
  // The clock time differs from run to run, so the length is compared first. That also stops the
  // case before substr(10) could throw on output that is too short.
  ASSERT_EQ(out.size(), std::string("  00:00:00  ● Live  H.264 · 1080p60 · 6 Mbit/s\n").size());
  // The first 10 bytes are two spaces and the eight of hh:mm:ss, which puts the first colon at
  // index 4.
  EXPECT_EQ(out.substr(10), "  ● Live  H.264 · 1080p60 · 6 Mbit/s\n");
  EXPECT_EQ(out[4], ':');
}

TEST_F(TerminalOutput, TerminalGetsTitleAndColours) {
  const std::string out = capture_pty([] {
    ui::init();
    ui::step("Checking");
    ui::ok("Done");
    ui::warn("Careful");
    ui::status(3, 255, config(6000), std::string("bad"));
  });
  EXPECT_TRUE(ui::COLOR);
  // The title sequence must come first: 4 bytes of introducer, 7 of name and the closing BEL make
  // the 12 compared.
  EXPECT_EQ(out.substr(0, 12), "\x1b]0;tessaro\x07");
  EXPECT_NE(out.find("  \x1b[2mChecking\x1b[0m\n"), std::string::npos);
  EXPECT_NE(out.find("  \x1b[92m✓\x1b[0m Done\n"), std::string::npos);
  EXPECT_NE(out.find("  \x1b[93m!\x1b[0m \x1b[93mCareful\x1b[0m\n"), std::string::npos);
  // State 3 is drawn in the same bright yellow as a warning, and its codec byte 255 leaves no
  // trace in the text.
  EXPECT_NE(out.find("  \x1b[93m! Error: bad\x1b[0m\n"), std::string::npos);
}

TEST_F(TerminalOutput, TerminalDownloadRedrawsAndAWarningEndsTheLine) {
  // Set by hand because init, which would switch colour on for a terminal, is not called here.
  ui::COLOR = true;
  const std::string open = capture_pty([] {
    ui::download("0.6.0", 50);
    ui::warn("w");
  });
  EXPECT_EQ(open.substr(0, 3), "\r  ");
  // At 50% the progress line is still open, so warn has to write the line break itself before its
  // own text and then clear the flag. Without that the warning would be glued to the bar.
  EXPECT_NE(open.find("50%\x1b[0m\n  \x1b[93m!"), std::string::npos);
  EXPECT_FALSE(ui::PROGRESS_LINE);

  const std::string done = capture_pty([] {
    ui::download("0.6.0", 100);
    ui::warn("w");
  });
  // After 100% there must be exactly one line break before the warning: none would join the two,
  // and a second would leave an empty line.
  EXPECT_NE(done.find("100%\x1b[0m\n  \x1b[93m!"), std::string::npos);
  EXPECT_EQ(done.find("\n\n"), std::string::npos);
}

}  // namespace

namespace {

// Records what the update question shows.
class RecordingUi final : public platform::Ui {
 public:
  // Each entry starts with the method's name, so a check covers both which method was called and
  // with what text.
  void step(std::string_view t) override { lines.push_back("step " + std::string(t)); }
  void ok(std::string_view t) override { lines.push_back("ok " + std::string(t)); }
  void warn(std::string_view t) override { lines.push_back("warn " + std::string(t)); }
  void prompt(std::string_view t) override { lines.push_back("prompt " + std::string(t)); }
  void download(std::string_view, std::uint8_t) override {}
  bool ask_update(std::string_view, std::string_view) override { return false; }
  void status(std::uint8_t, std::uint8_t, const protocol::StreamConfig&, const std::optional<std::string>&) override {}
  std::string status_text(std::uint8_t, std::uint8_t, const protocol::StreamConfig&,
                          const std::optional<std::string>&) override {
    return {};
  }
  std::vector<std::string> lines;
};

// The preset variable settles the question without asking. Without it, an input that is no
// terminal cannot answer, so the user is told about the version and the result is no.
TEST(AskInTerminal, PresetYesAndInputThatIsNoTerminal) {
  RecordingUi out;
  ::setenv("TESSARO_UPDATE", "yes", 1);
  EXPECT_TRUE(update::ask_in_terminal(out, "0.5.0", "0.6.0"));
  ::unsetenv("TESSARO_UPDATE");

  // Standard input is put back before the checks below, since a failed ASSERT returns at once and
  // would leave later cases reading /dev/null.
  const int saved = ::dup(0);
  const int null_in = ::open("/dev/null", O_RDONLY);
  ::dup2(null_in, 0);
  const bool answer = update::ask_in_terminal(out, "0.5.0", "0.6.0");
  ::dup2(saved, 0);
  ::close(saved);
  ::close(null_in);
  EXPECT_FALSE(answer);
  // Both calls share this recorder, so two entries in total also show that the preset answer
  // displayed nothing.
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], "step Version 0.6.0 is available (you have 0.5.0).");
  // rfind from position 0 is a test for a prefix; the address that follows is left open.
  EXPECT_EQ(out.lines[1].rfind("warn Version 0.6.0 is available (you have 0.5.0); download it at ", 0), 0u);
}

}  // namespace
