#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/headless/events.h"
#include "core/headless/line.h"
#include "core/headless/stdin.h"
#include "core/util/process.h"
#include "core/util/regular_file.h"
#include "core/util/stream_writer.h"
#include "test_support/bounded_thread.h"
#include "test_support/poll.h"
#include "test_support/resident.h"

namespace {

namespace net = boost::asio;
using control::Command;
using control::Event;

constexpr const char* kHeadlessConfig =
    R"({"source":{"type":"monitor","index":0},"codec":"auto","resolution":1080,"fps":60,"bitrateKbps":6000,)"
    R"("microphone":false,"exclusions":[]})";

std::string error_of(std::string_view text) {
  auto r = headless::parse(text);
  return r.ok() ? "" : r.error();
}

TEST(HeadlessParse, EveryKind) {
  struct Case {
    std::string text;
    Command want;
  };
  auto config = headless::parse(std::string(R"({"type":"configure","config":)") + kHeadlessConfig + "}");
  ASSERT_TRUE(config.ok()) << config.error();
  ASSERT_TRUE(std::holds_alternative<Command::Configure>(config->command));
  EXPECT_EQ(std::get<Command::Configure>(config->command).config.bitrate_kbps, 6000u);

  std::vector<Case> cases = {
      {R"({"type":"start"})", {Command::Start{}}},
      {R"({"type":"stop","extra":[1,2]})", {Command::Stop{}}},
      {R"({"x":1,"type":"refresh_inventory"})", {Command::RefreshInventory{}}},
      {R"({"type":"announce","mode":"chat"})", {Command::Announce{protocol::AnnounceMode::chat, false}}},
      {R"({"mode":"off","type":"announce","remembered":true})",
       {Command::Announce{protocol::AnnounceMode::off, true}}},
      {R"({"type":"discord_channel","guild":"123","channel":null})", {Command::DiscordChannel{"123", {}}}},
      {R"({"type":"discord_channel","guild":"1"})", {Command::DiscordChannel{"1", {}}}},
      {R"({"type":"discord_channel","guild":"1","channel":"9"})", {Command::DiscordChannel{"1", "9"}}},
      {"{\"type\":\"start\"}  \n", {Command::Start{}}},
  };
  for (const auto& c : cases) {
    auto r = headless::parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(HeadlessParse, Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"mode":"chat"})", "missing field `type` at line 1 column 15"},
      {R"({"type":"announce"})", "missing field `mode` at line 1 column 19"},
      {R"({"type":"configure"})", "missing field `config` at line 1 column 20"},
      {R"({"type":"discord_channel"})", "missing field `guild` at line 1 column 26"},
      // Problems inside the members are placed where the reader stopped: the line's closing brace.
      {R"({"type":"announce","mode":"off","mode":"chat"})", "duplicate field `mode` at line 1 column 46"},
      {R"({"type":"configure","config":{"fps":null}})", "invalid type: null, expected u32 at line 1 column 42"},
      {R"({"type":"discord_channel","guild":1, "x":[1,2]})",
       "invalid type: integer `1`, expected a string at line 1 column 47"},
      // Problems with the tag itself keep the tag's place.
      {R"({"type":"start","type":"stop"})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":7,"mode":"chat"})", "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {R"({"type":"Start"})",
       "unknown variant `Start`, expected one of `configure`, `start`, `stop`, `refresh_inventory`, `announce`, "
       "`discord_channel` at line 1 column 15"},
      {R"({"type":"announce","mode":"loud"})",
       "unknown variant `loud`, expected `off` or `chat` at line 1 column 33"},
      {R"({"type":"start"} x)", "trailing characters at line 1 column 18"},
      {R"({"type":"start"} {"type":"stop"})", "trailing characters at line 1 column 18"},
      {R"({"type":"start")", "EOF while parsing an object at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
  // A bad configuration reports the problem inside it.
  EXPECT_NE(error_of(R"({"type":"configure","config":{}})").find("missing field `source`"), std::string::npos);
}

// Whether a system call number is poll(2)'s (glibc's poll is the system call poll where there is one, else ppoll).
bool is_poll(long number) {
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// A reader over a pipe (opened with `flags` besides O_CLOEXEC), with its reports collected.
struct PipeReader {
  std::vector<std::string> reports;
  headless::Stdin in{[this](std::string_view t) { reports.emplace_back(t); }};
  int write_end = -1;
  std::atomic<pid_t> reader_tid{0};
  test_support::BoundedThread thread;

  explicit PipeReader(int flags = 0) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | flags), 0);
    write_end = fds[1];
    thread = test_support::BoundedThread(
        [this, r = fds[0]] {
          reader_tid = ::gettid();
          in.reading(r);
          ::close(r);
        },
        "the standard input reader");
  }
  // Waits until the reader waits in poll(2) for its input to become readable (true), or has ended (false).
  bool waits_for_input() {
    const auto polling = [this] {
      std::ifstream f("/proc/self/task/" + std::to_string(reader_tid.load()) + "/syscall");
      long number = -1;
      return reader_tid.load() != 0 && (f >> number) && is_poll(number);
    };
    EXPECT_TRUE(test_support::poll_until([&] { return polling() || thread.ended_within(std::chrono::milliseconds(0)); }));
    return polling();
  }
  // Waits until the reader has taken every byte written so far out of the pipe: what is written next comes in a
  // read of its own.
  void wait_taken() const {
    int unread = -1;
    EXPECT_TRUE(test_support::poll_until([&] { return ::ioctl(write_end, FIONREAD, &unread) == 0 && unread == 0; }))
        << unread << " bytes unread";
  }
  ~PipeReader() {
    end();
    join();
  }
  // Waits for the reader to end (it must, once the input ended).
  void join() { thread.join_within(test_support::kPatience); }
  // The next prompt's line, within the shared patience: a line the reader never queues fails the test.
  std::optional<std::string> next_line() const {
    return test_support::call_within([this] { return in.next_line(); }, test_support::kPatience, "the next line");
  }
  void write(std::string_view bytes) const { ASSERT_EQ(::write(write_end, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void end() {
    if (write_end >= 0) ::close(std::exchange(write_end, -1));
  }
};

TEST(HeadlessStdin, LinesQueueForPromptsUntilEnd) {
  PipeReader p;
  p.write("first\r\nsecond\n");
  EXPECT_EQ(p.next_line(), "first");
  EXPECT_EQ(p.next_line(), "second");
  p.write("\xff\xfe\nlast without end");
  p.end();
  EXPECT_EQ(p.next_line(), "last without end");
  EXPECT_EQ(p.next_line(), std::nullopt);
  EXPECT_EQ(p.next_line(), std::nullopt);
  EXPECT_EQ(p.reports, std::vector<std::string>{"ignored stdin line: stream did not contain valid UTF-8"});
}

// Line ends found in later reads, several in one read, and one split from its carriage return: each line whole.
TEST(HeadlessStdin, LinesSplitAcrossReadsArriveWhole) {
  PipeReader p;
  const std::vector<std::string> pieces = {"ab", "c\nd", "\n\nef\r", "\n", std::string(9000, 'g'), "h\nlast"};
  const std::vector<std::optional<std::string>> want = {"abc", "d", "", "ef", std::string(9000, 'g') + "h", "last"};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    p.write(pieces[i]);
    // The first line is taken before the rest is written, so the rest comes in later reads.
    if (i == 1) {
      EXPECT_EQ(p.next_line(), want[0]);
    }
  }
  p.end();
  for (std::size_t i = 1; i < want.size(); ++i) EXPECT_EQ(p.next_line(), want[i]) << i;
  EXPECT_EQ(p.next_line(), std::nullopt);
}

TEST(HeadlessStdin, CommandModeDrainsQueueAndReports) {
  PipeReader p;
  p.write("{\"type\":\"start\"}\n\n  \n{\"type\":\"nope\"}\n");
  // Wait until all four lines are queued: a line prompt sees the first one.
  p.write("marker\n");
  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(*p.next_line());
  EXPECT_EQ(seen.back(), "marker");
  // Put back command lines and switch.
  p.in.push(R"({"type":"start"})");
  p.in.push("   ");
  p.in.push("\t\"bad\\line\"\t");
  auto rx = p.in.commands();
  EXPECT_EQ(rx.try_recv(), Command{Command::Start{}});
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  ASSERT_EQ(p.reports.size(), 1u);
  EXPECT_EQ(p.reports[0],
            R"(ignored stdin line "\"bad\\line\"": invalid escape at line 1 column 6)");

  p.write("{\"type\":\"stop\"}\n");
  p.end();
  p.join();
  EXPECT_EQ(rx.try_recv(), Command{Command::Stop{}});
  // The shared state keeps the sender: the end of input does not close the engine's channel.
  EXPECT_FALSE(rx.is_drained());
}

// A controlling program that made the pipe it shares with us non-blocking: a read that finds no bytes yet waits
// for them, so commands written after it still arrive, and the end of input still ends the reader.
TEST(HeadlessStdin, ANonBlockingInputIsWaitedForNotEnded) {
  PipeReader p(O_NONBLOCK);
  auto rx = p.in.commands();
  for (const auto& [line, command] : {std::pair{R"({"type":"start"})", Command{Command::Start{}}},
                                      std::pair{R"({"type":"stop"})", Command{Command::Stop{}}}}) {
    ASSERT_TRUE(p.waits_for_input()) << "the reader ended at a read that would have blocked";
    p.write(std::string(line) + "\n");
    std::optional<Command> got;
    ASSERT_TRUE(test_support::poll_until([&] { return (got = rx.try_recv()).has_value(); })) << line;
    EXPECT_EQ(got, command);
  }
  ASSERT_TRUE(p.waits_for_input());
  p.end();
  p.join();
  EXPECT_EQ(p.next_line(), std::nullopt);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_TRUE(p.reports.empty());
}

TEST(HeadlessParse, DeepNestingIsRefusedNotCrashed) {
  const std::size_t depth = 100000;
  const std::string deep = R"({"type":"start","extra":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_NE(error_of(deep).find("recursion limit exceeded at line 1 column "), std::string::npos) << error_of(deep);
  // Nesting within the limit inside an ignored member is skipped.
  const std::string shallow = R"({"type":"stop","extra":)" + std::string(100, '[') + std::string(100, ']') + "}";
  auto r = headless::parse(shallow);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, Command{Command::Stop{}});
}

TEST(HeadlessStdin, LinesTypedBeforeTheSessionAnswerThePromptThenBecomeCommands) {
  PipeReader p;
  p.write("abcdefghijklmnopqrstuvwxyz\n{\"type\":\"start\"}\n{\"type\":\"stop\"}\n");
  EXPECT_EQ(p.next_line(), "abcdefghijklmnopqrstuvwxyz");
  p.end();
  p.join();
  auto rx = p.in.commands();
  EXPECT_EQ(rx.try_recv(), Command{Command::Start{}});
  EXPECT_EQ(rx.try_recv(), Command{Command::Stop{}});
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_TRUE(p.reports.empty());
}

TEST(HeadlessStdin, LongLinesAreReadWholeAndReportedShort) {
  PipeReader p;
  const std::string pad(1 << 20, 'p');
  auto rx = p.in.commands();
  p.write(R"({"type":"start","pad":")" + pad + "\"}\n");  // 1 MiB, over many reads of the reader's buffer
  p.write(std::string(200, 'z') + "\n");
  p.write("\xc3\x28 broken\n" R"({"type":"stop"})" "\n");
  p.end();
  p.join();
  EXPECT_EQ(rx.try_recv(), Command{Command::Start{}});
  EXPECT_EQ(rx.try_recv(), Command{Command::Stop{}});  // the good line after the one that is not UTF-8
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  ASSERT_EQ(p.reports.size(), 2u);
  EXPECT_EQ(p.reports[0], "ignored stdin line \"" + std::string(80, 'z') + "\": expected value at line 1 column 1");
  EXPECT_EQ(p.reports[1], "ignored stdin line: stream did not contain valid UTF-8");
}

// A command line padded to `bytes` (without its line end) inside a member the reader skips.
std::string padded_start(std::size_t bytes) {
  const std::string start = R"({"type":"start","pad":")";
  return start + std::string(bytes - start.size() - 2, 'p') + "\"}";
}

// What is reported for a line over the limit that begins as `padded_start`'s.
std::string overlong_report() {
  const std::string start = R"({\"type\":\"start\",\"pad\":\")";  // 23 characters, quoted
  return "ignored stdin line \"" + start + std::string(80 - 23, 'p') + "\": longer than " +
         std::to_string(headless::kMaxLineBytes) + " bytes";
}

// Lines at the limit and just over it, each piece taken by a read of its own: the one over is dropped with a report
// wherever its line end falls, a "\r" before its line end counts for nothing, and the command after it arrives.
TEST(HeadlessStdin, ALineOverTheLimitIsDroppedAndTheNextArrives) {
  constexpr std::size_t kLimit = headless::kMaxLineBytes;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool kept;
  };
  const Case cases[] = {
      {"the limit", {padded_start(kLimit) + "\n"}, true},
      {"the limit, its \\r and \\n in two reads", {padded_start(kLimit) + "\r", "\n"}, true},
      {"one byte over", {padded_start(kLimit + 1) + "\n"}, false},
      {"one byte over, its line end in the next read", {padded_start(kLimit + 1), "\n"}, false},
      {"one byte over, then \\r and \\n in two reads", {padded_start(kLimit + 1) + "\r", "\n"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeReader p;
    auto rx = p.in.commands();
    for (const auto& piece : c.pieces) {
      p.wait_taken();
      p.write(piece);
    }
    p.write(R"({"type":"stop"})" "\n");
    p.end();
    p.join();
    if (c.kept) {
      EXPECT_EQ(rx.try_recv(), Command{Command::Start{}});
    }
    EXPECT_EQ(rx.try_recv(), Command{Command::Stop{}});
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_EQ(p.reports, c.kept ? std::vector<std::string>{} : std::vector<std::string>{overlong_report()});
  }
}

// 64 MiB without a line end, written in pieces, at the invite prompt and in command mode: while it is read the
// reader holds no more than the limit's worth of it, then it is dropped and the line after it is the next one.
TEST(HeadlessStdin, AHugeLineIsReadPastUnkept) {
  constexpr std::size_t kPiece = 1 << 20, kPieces = 64;
  // What the reader may hold beyond what it held before: the longest start of a line it keeps, with room (and what
  // a sanitizer keeps beside it).
  constexpr std::size_t kHeld = test_support::kResidentPerByte * (8 << 20);
  const std::string piece(kPiece, 'p');
  for (const bool commands : {false, true}) {
    SCOPED_TRACE(commands ? "command mode" : "at the prompt");
    PipeReader p;
    std::optional<runtime::Receiver<Command>> rx;
    if (commands) rx = p.in.commands();
    const auto before = test_support::resident_bytes(::getpid());
    ASSERT_TRUE(before);
    p.write(R"({"type":"start","pad":")");
    for (std::size_t i = 0; i < kPieces; ++i) p.write(piece);
    p.wait_taken();
    const auto during = test_support::resident_bytes(::getpid());
    ASSERT_TRUE(during);
    EXPECT_LT(*during, *before + kHeld) << (*during - *before) / 1024 << " KiB more";
    p.write("\"}\n");
    p.write(commands ? R"({"type":"stop"})" "\n" : "abcdefghijklmnopqrstuvwxyz\n");
    p.end();
    p.join();
    if (commands) {
      EXPECT_EQ(rx->try_recv(), Command{Command::Stop{}});
      EXPECT_EQ(rx->try_recv(), std::nullopt);
    } else {
      const auto next = p.next_line();
      EXPECT_TRUE(next == "abcdefghijklmnopqrstuvwxyz") << next.value_or("(none)").substr(0, 80);
      EXPECT_EQ(p.next_line(), std::nullopt);
    }
    EXPECT_EQ(p.reports, std::vector<std::string>{overlong_report()});
  }
}

TEST(HeadlessStdin, ReceiverGoneReturnsToQueueMode) {
  headless::Stdin in([](std::string_view) {});
  auto rx = in.commands();
  in.push(R"({"type":"start"})");
  EXPECT_EQ(rx.try_recv(), Command{Command::Start{}});
  { auto gone = std::move(rx); }
  in.push(R"({"type":"stop"})");  // queued for the next prompt or session
  in.push("x");
  EXPECT_EQ(in.next_line(), R"({"type":"stop"})");
  auto next = in.commands();
  in.close();
  EXPECT_EQ(next.try_recv(), std::nullopt);  // "x" was not a command
}

TEST(HeadlessStdin, ReportsShowControlCharactersEscaped) {
  // The report goes to a terminal, which would take U+009B for the start of a colour sequence.
  std::vector<std::string> reports;
  headless::Stdin in([&](std::string_view r) { reports.emplace_back(r); });
  auto rx = in.commands();
  in.push("{\"a\xC2\x9B[31m\x01\":1}");
  // The reader's error names the unknown kind as read: a line end or escape in it stays one escaped line.
  in.push(R"({"type":"a\nb\u001b[2J"})");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], R"(ignored stdin line "{\"a\u{9b}[31m\u{1}\":1}": control character (\u0000-\u001F) )"
                        R"(found while parsing a string at line 1 column 10)");
  EXPECT_EQ(reports[1],
            R"(ignored stdin line "{\"type\":\"a\\nb\\u001b[2J\"}": unknown variant `a\nb\u{1b}[2J`, expected one )"
            R"(of `configure`, `start`, `stop`, `refresh_inventory`, `announce`, `discord_channel` at line 1 )"
            R"(column 23)");
}

TEST(HeadlessEvents, PrintsLinesAndSkipsThumbnails) {
  EXPECT_EQ(headless::event_line({Event::Online{true}}), R"(event {"type":"online","online":true})");
  auto pipe = util::make_pipe();
  ASSERT_TRUE(pipe.ok());
  auto out = std::make_unique<util::StreamWriter>(std::move(pipe->write));
  auto [tx, rx] = runtime::unbounded<Event>();
  tx.send({Event::Online{false}});
  tx.send({Event::Thumbnail{}});
  tx.send({Event::Ended{"replaced"}});
  { auto last = std::move(tx); }
  net::io_context io;
  bool done = false;
  net::co_spawn(io, headless::print_events(std::move(rx), out.get()), [&](std::exception_ptr e) { done = !e; });
  io.run_for(test_support::kPatience);  // returns as soon as the printing has ended and the loop ran out of work
  EXPECT_TRUE(done);
  ASSERT_TRUE(out->drain(std::chrono::steady_clock::now() + test_support::kPatience));
  out.reset();  // its thread ends and closes the pipe, so the read below reaches the end
  const auto printed = test_support::call_within([&] { return util::read_all(pipe->read.get()); },
                                                 test_support::kPatience, "reading the printed lines");
  EXPECT_EQ(printed.value(),
            "event {\"type\":\"online\",\"online\":false}\nevent {\"type\":\"ended\",\"reason\":\"replaced\"}\n");
}

// The controlling program closed its end: the printer ends at the next event although the channel is still open,
// and the engine's later events are discarded by the channel, whose sends just fail.
TEST(HeadlessEvents, AFailedWriteEndsThePrinterAndLaterEventsAreDiscarded) {
  auto pipe = util::make_pipe();
  ASSERT_TRUE(pipe.ok());
  pipe->read.reset();
  util::StreamWriter out(std::move(pipe->write));
  auto [tx, rx] = runtime::unbounded<Event>();
  net::io_context io;
  bool done = false;
  net::co_spawn(io, headless::print_events(std::move(rx), &out), [&](std::exception_ptr e) { done = !e; });
  ASSERT_TRUE(tx.send({Event::Online{true}}));
  io.poll();  // the line is handed over; the printer waits for the next event
  ASSERT_FALSE(done);
  ASSERT_TRUE(test_support::poll_until([&] { return out.failed(); }));
  ASSERT_TRUE(tx.send({Event::Online{false}}));
  io.run_for(test_support::kPatience);  // returns once the printer has ended: nothing else is left to run
  EXPECT_TRUE(done);
  EXPECT_FALSE(tx.send({Event::Ended{"app_closed"}}));
}

}  // namespace
