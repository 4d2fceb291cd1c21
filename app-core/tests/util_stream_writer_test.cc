// The stream writer against the readers it meets: one that reads, one that stops reading, one that is gone.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/clock.h"
#include "core/util/process.h"
#include "core/util/regular_file.h"
#include "core/util/stream_writer.h"
#include "test_support/bounded_thread.h"
#include "test_support/poll.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::kPatience;

// A pipe shrunk to its smallest size, so that a few texts fill it; `capacity` is what it holds.
struct SmallPipe {
  util::UniqueFd read, write;
  std::size_t capacity = 0;
};

SmallPipe small_pipe() {
  auto pipe = util::make_pipe();
  EXPECT_TRUE(pipe.ok());
  SmallPipe p{std::move(pipe->read), std::move(pipe->write)};
  const int got = ::fcntl(p.write.get(), F_SETPIPE_SZ, 4096);
  EXPECT_GT(got, 0);
  p.capacity = static_cast<std::size_t>(got);
  return p;
}

// Everything `fd` gives until its end, which comes once the writer's thread has closed its end.
std::string read_pipe_to_end(int fd) {
  auto all = test_support::call_within([fd] { return util::read_all(fd); }, kPatience, "reading to the end");
  EXPECT_TRUE(all.ok());
  return all.ok() ? all.value() : std::string();
}

// Fills the pipe from the test's side, so that whatever the writer hands it next has to wait for the reader.
void fill_pipe(const SmallPipe& p) {
  const std::string bytes(p.capacity, '.');
  ASSERT_EQ(::write(p.write.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// The writer's clock, moved by hand. It counts the readings of one thread (a drain's), so that a test sees that
// thread look at the time, apart from the others' (the writer's, one for each piece it wrote).
struct HandClock {
  runtime::ManualClock clock;
  std::atomic<std::thread::id> watched{};
  std::atomic<int> readings{0}, others{0};

  util::StreamWriter::Now now() {
    return [this] {
      ++(std::this_thread::get_id() == watched.load() ? readings : others);
      return clock.now();
    };
  }
  void watch_this_thread() { watched = std::this_thread::get_id(); }
  // Returns once the watched thread read the clock twice more (its first reading was made after the call, and it
  // has acted on it before the second), or once it is `done`.
  void wait_for_a_look(const std::atomic<bool>& done) {
    const int before = readings.load();
    ASSERT_TRUE(test_support::poll_until([&] { return done.load() || readings.load() >= before + 2; }));
  }
};

// `drain_while_read` on a thread of its own, whose readings of the clock `hand` counts.
struct DrainThread {
  std::atomic<bool> done{false};
  bool whole = false;  // what it gave, once done
  test_support::BoundedThread thread;

  DrainThread(HandClock& hand, util::StreamWriter& writer, std::chrono::milliseconds stall, Clock::time_point from)
      : thread(
            [this, &hand, &writer, stall, from] {
              hand.watch_this_thread();
              whole = writer.drain_while_read(stall, from);
              done = true;
            },
            "the drain") {}
};

// Text `seq` of writer thread `t`: a header naming its length, then that many copies of the thread's letter. Every
// seventh one is longer than PIPE_BUF, so it takes several writes.
std::string numbered_text(int t, int seq) {
  const std::size_t length = seq % 7 == 0 ? 3 * PIPE_BUF + 17 : 1 + static_cast<std::size_t>(seq % 50);
  return std::to_string(t) + " " + std::to_string(seq) + " " + std::to_string(length) + " " +
         std::string(length, static_cast<char>('a' + t)) + "\n";
}

TEST(StreamWriter, TextsFromSeveralThreadsArriveWholeAndInOrder) {
  constexpr int kThreads = 4, kTexts = 150;
  auto pipe = small_pipe();
  const int read_end = pipe.read.get();
  auto writer = std::make_unique<util::StreamWriter>(std::move(pipe.write));
  std::string got;
  test_support::BoundedThread reader([&] { got = read_pipe_to_end(read_end); }, "the reader");
  {
    std::vector<test_support::BoundedThread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int seq = 0; seq < kTexts; ++seq) ASSERT_TRUE(writer->write(numbered_text(t, seq)));
      });
    }
  }
  EXPECT_TRUE(writer->drain(Clock::now() + kPatience));
  EXPECT_FALSE(writer->failed());
  writer.reset();
  reader.join_within(kPatience);

  // The output is the texts one after another, none cut or mixed into another; each thread's in its order.
  std::vector<int> next(kThreads, 0);
  std::size_t at = 0;
  while (at < got.size()) {
    int t = -1, seq = -1;
    std::size_t length = 0;
    int header = 0;
    ASSERT_EQ(std::sscanf(got.c_str() + at, "%d %d %zu %n", &t, &seq, &length, &header), 3) << "at byte " << at;
    ASSERT_TRUE(t >= 0 && t < kThreads) << "at byte " << at;
    EXPECT_EQ(seq, next[t]) << "thread " << t;
    next[t] = seq + 1;
    const std::string expected = numbered_text(t, seq);
    ASSERT_EQ(got.compare(at, expected.size(), expected), 0) << "text " << seq << " of thread " << t;
    at += expected.size();
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kTexts));
}

TEST(StreamWriter, AReaderThatStopsReadingHoldsUpNobody) {
  auto pipe = small_pipe();
  fill_pipe(pipe);
  const int read_end = pipe.read.get();
  auto writer = std::make_unique<util::StreamWriter>(std::move(pipe.write));
  // A write that waited for the reader would hang here, which call_within turns into a failure.
  test_support::call_within(
      [&] {
        for (int seq = 0; seq < 100; ++seq) EXPECT_TRUE(writer->write(numbered_text(0, seq)));
      },
      kPatience, "handing over texts that the reader does not take");
  const auto asked = Clock::now();
  EXPECT_FALSE(writer->drain(asked + 100ms));
  EXPECT_GE(Clock::now() - asked, 100ms);

  // Once the reader reads, everything arrives as it was handed over, and the drain completes.
  std::string got;
  test_support::BoundedThread reader([&] { got = read_pipe_to_end(read_end); }, "the reader");
  EXPECT_TRUE(writer->drain(Clock::now() + kPatience));
  EXPECT_FALSE(writer->failed());
  writer.reset();
  reader.join_within(kPatience);
  std::string expected(pipe.capacity, '.');
  for (int seq = 0; seq < 100; ++seq) expected += numbered_text(0, seq);
  EXPECT_EQ(got, expected);
}

// Destroyed while its reader stalls: the destructor does not wait for the reader, the text still queued is
// discarded, and the thread lets go of the descriptor, so the reader then sees the end.
TEST(StreamWriter, DestroyingItNeverWaitsForTheReader) {
  auto pipe = small_pipe();
  fill_pipe(pipe);
  auto writer = std::make_unique<util::StreamWriter>(std::move(pipe.write));
  ASSERT_TRUE(writer->write("queued behind a full pipe\n"));
  test_support::call_within([&] { writer.reset(); }, kPatience, "destroying a writer whose reader stalls");
  EXPECT_EQ(read_pipe_to_end(pipe.read.get()), std::string(pipe.capacity, '.'));
}

// Targets whose writes fail: the stream is failed, what is handed over since is discarded, and a drain does not
// wait for anything.
TEST(StreamWriter, AFailedWriteDiscardsTheRestAndLaterTexts) {
  struct Case {
    const char* name;
    std::function<util::UniqueFd()> target;
  };
  const Case cases[] = {
      {"a pipe whose reader closed it (EPIPE)",
       [] {
         auto pipe = util::make_pipe();
         EXPECT_TRUE(pipe.ok());
         return std::move(pipe->write);
       }},
      {"a full device (ENOSPC)", [] { return util::UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = c.target();
    ASSERT_TRUE(fd);
    util::StreamWriter writer(std::move(fd));
    EXPECT_FALSE(writer.failed());
    EXPECT_TRUE(writer.write(numbered_text(1, 0)));  // longer than PIPE_BUF: its first piece fails, the rest is dropped
    ASSERT_TRUE(test_support::poll_until([&] { return writer.failed(); }));
    EXPECT_FALSE(writer.write("later\n"));
    EXPECT_TRUE(writer.drain(Clock::now() + kPatience));
    EXPECT_TRUE(writer.drain_while_read(std::chrono::hours(1), Clock::now()));
  }
}

// The descriptor's number is given another file (as the windowed start does with the log): texts are written
// again, to the new file.
TEST(StreamWriter, AFailedStreamWritesAgainOnceItsDescriptorIsReopened) {
  auto gone = util::make_pipe(), fresh = util::make_pipe();
  ASSERT_TRUE(gone.ok() && fresh.ok());
  const int number = gone->write.get();
  gone->read.reset();
  util::StreamWriter writer(std::move(gone->write));
  EXPECT_TRUE(writer.write("lost\n"));
  ASSERT_TRUE(test_support::poll_until([&] { return writer.failed(); }));
  ASSERT_EQ(::dup2(fresh->write.get(), number), number);
  fresh->write.reset();
  writer.reopened();
  EXPECT_FALSE(writer.failed());
  EXPECT_TRUE(writer.write("written\n"));
  EXPECT_TRUE(writer.drain(Clock::now() + kPatience));
  char buf[16] = {};
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(::read(fresh->read.get(), buf, sizeof buf))), "written\n");
}

// What waits, the text being written included, never passes the bound: a text that would take it past is
// dropped whole, and texts that fit are still taken.
TEST(StreamWriter, TextsBeyondTheBoundAreDroppedWhole) {
  auto pipe = small_pipe();
  fill_pipe(pipe);
  const int read_end = pipe.read.get();
  auto writer = std::make_unique<util::StreamWriter>(std::move(pipe.write), 100);
  const std::string a(39, 'a'), b(39, 'b'), c(39, 'c'), d(19, 'd'), e(1, 'e');
  EXPECT_TRUE(writer->write(a + "\n"));
  EXPECT_TRUE(writer->write(b + "\n"));
  EXPECT_FALSE(writer->write(c + "\n")) << "120 bytes would wait";
  EXPECT_TRUE(writer->write(d + "\n")) << "exactly 100 bytes wait";
  EXPECT_FALSE(writer->write(e)) << "not one byte more";
  EXPECT_FALSE(writer->write(std::string(101, 'x'))) << "longer than the bound on its own";
  std::string got;
  test_support::BoundedThread reader([&] { got = read_pipe_to_end(read_end); }, "the reader");
  EXPECT_TRUE(writer->drain(Clock::now() + kPatience));
  EXPECT_TRUE(writer->write(c + "\n")) << "room again once written";
  EXPECT_TRUE(writer->drain(Clock::now() + kPatience));
  writer.reset();
  reader.join_within(kPatience);
  EXPECT_EQ(got, std::string(pipe.capacity, '.') + a + "\n" + b + "\n" + d + "\n" + c + "\n");
}

// A drain on a normal end waits for a reader that keeps taking bytes, however long it takes in all: here the
// reader takes one pipe's worth at a time, and each time the clock moves a third of the limit on, once the writer
// has written the next piece, and the drain looks at it; three limits pass, but never one without a byte taken.
TEST(StreamWriterDrainWhileRead, WaitsWhileTheReaderTakesBytes) {
  constexpr auto kStall = 3s;
  constexpr std::size_t kPieces = 10;
  HandClock hand;
  auto pipe = small_pipe();
  ASSERT_EQ(pipe.capacity, std::size_t{PIPE_BUF}) << "each piece the writer hands over fills the pipe";
  const int read_end = pipe.read.get();
  util::StreamWriter writer(std::move(pipe.write), util::StreamWriter::kDefaultBound, hand.now());
  const std::string text(kPieces * PIPE_BUF, 'x');
  ASSERT_TRUE(writer.write(text));
  DrainThread drain(hand, writer, kStall, hand.clock.now());
  std::string got;
  for (;;) {
    char piece[PIPE_BUF];
    const ssize_t n = ::read(read_end, piece, sizeof piece);
    ASSERT_GT(n, 0) << "after " << got.size() << " bytes";
    got.append(piece, static_cast<std::size_t>(n));
    if (got.size() >= text.size()) break;
    pollfd readable{read_end, POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, static_cast<int>(kPatience.count())), 1) << "the writer's next piece";
    hand.clock.advance(kStall / 3);
    ASSERT_NO_FATAL_FAILURE(hand.wait_for_a_look(drain.done));
  }
  drain.thread.join_within(kPatience);
  EXPECT_TRUE(drain.whole) << "the drain gave up";
  EXPECT_EQ(got, text);
}

// A reader that takes nothing for the limit ends the drain, which discards nothing: a reader that comes back later
// still gets it all. The limit counts from the drain's start, not from whenever the reader last took a byte; a
// reader given up on is not waited for again until it takes one.
TEST(StreamWriterDrainWhileRead, GivesUpOnceTheReaderTookNothingForTheLimit) {
  constexpr auto kStall = 10s;
  HandClock hand;
  auto pipe = small_pipe();
  fill_pipe(pipe);
  const int read_end = pipe.read.get();
  util::StreamWriter writer(std::move(pipe.write), util::StreamWriter::kDefaultBound, hand.now());
  hand.clock.advance(std::chrono::hours(1));  // the writer was idle for long before its last text
  const std::string text(2 * PIPE_BUF, 't');  // two pieces
  ASSERT_TRUE(writer.write(text));
  {
    DrainThread drain(hand, writer, kStall, hand.clock.now());
    hand.clock.advance(kStall - 1ms);
    ASSERT_NO_FATAL_FAILURE(hand.wait_for_a_look(drain.done));
    EXPECT_FALSE(drain.done.load()) << "gave up before the limit";
    hand.clock.advance(1ms);
    drain.thread.join_within(kPatience);
    EXPECT_FALSE(drain.whole);
  }
  EXPECT_FALSE(test_support::call_within([&] { return writer.drain_while_read(kStall, hand.clock.now()); },
                                         kPatience, "a drain after one gave up"))
      << "the reader has taken nothing since";

  // The reader takes the pipe's worth, and the writer's first piece follows: a drain waits for the reader again.
  const int pieces = hand.others.load();
  std::string got(pipe.capacity, '\0');
  ASSERT_EQ(::read(read_end, got.data(), got.size()), static_cast<ssize_t>(got.size()));
  ASSERT_TRUE(test_support::poll_until([&] { return hand.others.load() > pieces; })) << "the writer's first piece";
  DrainThread again(hand, writer, kStall, hand.clock.now());
  ASSERT_NO_FATAL_FAILURE(hand.wait_for_a_look(again.done));
  EXPECT_FALSE(again.done.load()) << "gave up on a reader that takes bytes";
  while (got.size() < pipe.capacity + text.size()) {
    char piece[PIPE_BUF];
    const ssize_t n = ::read(read_end, piece, sizeof piece);
    ASSERT_GT(n, 0) << "after " << got.size() << " bytes";
    got.append(piece, static_cast<std::size_t>(n));
  }
  again.thread.join_within(kPatience);
  EXPECT_TRUE(again.whole);
  EXPECT_EQ(got, std::string(pipe.capacity, '.') + text);
}

}  // namespace
