// The frame pacer on a manual clock: the schedule, black frames, repeats, late counting, stalls, stopping and
// the pipe's end on every path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "mac/capture/nv12.h"
#include "mac/capture/pacer.h"
#include "mac/util/sigpipe.h"
#include "test_support/bounded_thread.h"

namespace {

using namespace std::chrono_literals;
using capture::Frame;
using Clock = util::ThreadClock;

constexpr std::uint32_t kW = 16, kH = 4;
constexpr std::size_t kBytes = kW * kH * 3 / 2;

/// A pacer thread on a manual clock writing into a pipe whose read end the test holds.
class Pacer : public ::testing::Test {
 protected:
  void SetUp() override {
    util::ignore_sigpipe();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end_.reset(fds[0]);
    write_end_.reset(fds[1]);
    struct stat st {};
    ::fstat(fds[1], &st);
    pipe_inode_ = st.st_ino;
    write_fd_ = fds[1];
  }
  void TearDown() override {
    stop_->store(true);
    time_.advance(24h);
    read_end_.reset();  // a pacer blocked in a write gets EPIPE
    thread_.join_within(30s);
  }

  void run(std::uint32_t fps, std::uint32_t w = kW, std::uint32_t h = kH) {
    thread_ = test_support::BoundedThread(
        [this, fps, w, h, pipe = std::move(write_end_)]() mutable {
          capture::run_pacer(std::move(pipe), slot_, w, h, fps, start_, stop_, late_, time_);
          returned_ = true;
        },
        "the pacer thread");
  }
  // Waits for the pacer to return (it must, once stopped); a pacer that does not fails the test.
  void join() { thread_.join_within(30s); }

  // Reads exactly n bytes (bounded in real time); fewer when the pipe ends first.
  Frame read_bytes(std::size_t n) {
    Frame out;
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      pollfd p{read_end_.get(), POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      const ssize_t r = ::read(read_end_.get(), out.data() + got, n - got);
      if (r <= 0) break;
      got += std::size_t(r);
    }
    out.resize(got);
    return out;
  }
  Frame read_frame() { return read_bytes(kBytes); }
  // Whether nothing is waiting in the pipe right now.
  bool pipe_empty() {
    pollfd p{read_end_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  // True once every write end is closed: the read end reports the end of the stream.
  bool at_eof() { return read_bytes(1).empty(); }
  // Whether the pacer's descriptor number no longer refers to the pipe.
  bool write_end_closed() {
    struct stat st {};
    return ::fstat(write_fd_, &st) != 0 || st.st_ino != pipe_inode_;
  }
  static std::shared_ptr<const Frame> frame_of(std::uint8_t value) {
    return std::make_shared<const Frame>(kBytes, value);
  }
  Clock::time_point deadline(std::uint64_t n, std::uint32_t fps) { return capture::frame_deadline(start_, n, fps); }

  util::ManualThreadClock time_;
  const Clock::time_point start_ = time_.now();
  std::shared_ptr<capture::LatestFrame> slot_ = std::make_shared<capture::LatestFrame>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> late_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  util::UniqueFd read_end_, write_end_;
  int write_fd_ = -1;
  ino_t pipe_inode_ = 0;
  std::atomic<bool> returned_{false};
  test_support::BoundedThread thread_;
};

TEST(FrameDeadline, IsTheFloorOfNSecondsOverFpsWithoutAccumulatedRounding) {
  const Clock::time_point s{};
  EXPECT_EQ(capture::frame_deadline(s, 0, 60), s);
  EXPECT_EQ(capture::frame_deadline(s, 1, 1), s + 1s);
  EXPECT_EQ(capture::frame_deadline(s, 1, 90), s + 11'111'111ns);
  EXPECT_EQ(capture::frame_deadline(s, 2, 90), s + 22'222'222ns);
  EXPECT_EQ(capture::frame_deadline(s, 89, 90), s + 988'888'888ns);
  EXPECT_EQ(capture::frame_deadline(s, 90, 90), s + 1s);
  EXPECT_EQ(capture::frame_deadline(s, 1, 60), s + 16'666'666ns);
  // Ten hours at 60 fps: exact, where adding the truncated period would be 0.864 ms early.
  EXPECT_EQ(capture::frame_deadline(s, 2'160'000, 60), s + 10h);
  // Far beyond n x 1e9 fitting in 64 bits.
  EXPECT_EQ(capture::frame_deadline(s, 120'000'000'000ull, 120), s + 1'000'000'000s);
}

TEST_F(Pacer, WritesBlackAtOnceThenOneFramePerDeadline) {
  run(90);
  EXPECT_EQ(read_frame(), capture::nv12::black(kW, kH)) << "frame 0 is due at the start instant";
  for (std::uint64_t n = 1; n <= 5; ++n) {
    ASSERT_EQ(time_.wait_for_sleeps(n), deadline(n, 90)) << n;
    EXPECT_TRUE(pipe_empty()) << "nothing ahead of its deadline";
    time_.set(deadline(n, 90));
    EXPECT_EQ(read_frame(), capture::nv12::black(kW, kH));
  }
  EXPECT_EQ(time_.wait_for_sleeps(6), start_ + 66'666'666ns);
  EXPECT_EQ(late_->load(), 0u);
}

TEST_F(Pacer, AtOneFramePerSecondThePeriodIsExactlyOneSecond) {
  run(1);
  read_frame();
  for (std::uint64_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(time_.wait_for_sleeps(n), start_ + std::chrono::seconds(n));
    time_.advance(1s);
    read_frame();
  }
}

TEST_F(Pacer, RepeatsTheNewestFrameAndSkipsFramesReplacedWithinOnePeriod) {
  run(30);
  EXPECT_EQ(read_frame(), capture::nv12::black(kW, kH));
  ASSERT_TRUE(time_.wait_for_sleeps(1));
  slot_->put(frame_of(1));
  slot_->put(frame_of(2));  // within the same period: frame 1 is never written
  for (std::uint64_t n = 1; n <= 3; ++n) {
    time_.set(deadline(n, 30));
    EXPECT_EQ(read_frame(), *frame_of(2)) << n;
    ASSERT_TRUE(time_.wait_for_sleeps(n + 1));
  }
  slot_->put(frame_of(3));
  time_.set(deadline(4, 30));
  EXPECT_EQ(read_frame(), *frame_of(3));
}

TEST_F(Pacer, AfterAOneSecondStallEveryOverdueFrameIsWrittenAndCountedLate) {
  run(60);
  read_frame();
  ASSERT_TRUE(time_.wait_for_sleeps(1));
  // The reader stalled for a second: now is 1 s past the start with deadlines 1 to 60 due.
  time_.set(start_ + 1s);
  for (int n = 1; n <= 60; ++n) ASSERT_EQ(read_frame().size(), kBytes);
  ASSERT_EQ(time_.wait_for_sleeps(2), deadline(61, 60)) << "back on the normal schedule, nothing skipped";
  // Frame n (written at 1 s) is late when 1 s - floor(n x 1e9 / 60) exceeds 16,666,666 ns: frames 1 to 59 (frame
  // 59 ends 16,666,667 ns after its deadline); frame 60 and frame 0, written at the start, are on time.
  EXPECT_EQ(late_->load(), 59u);
  EXPECT_TRUE(pipe_empty());
  time_.set(deadline(61, 60));
  read_frame();
  ASSERT_TRUE(time_.wait_for_sleeps(3));
  EXPECT_EQ(late_->load(), 59u) << "an on-time frame adds nothing";
}

// Late means more than one period after the deadline: exactly one period is still on time.
TEST_F(Pacer, AFrameExactlyOnePeriodBehindIsNotLate) {
  run(1);
  read_frame();
  ASSERT_EQ(time_.wait_for_sleeps(1), start_ + 1s);
  time_.set(start_ + 2s);  // frame 1 is written exactly one period after its deadline, frame 2 on time
  read_frame();
  read_frame();
  ASSERT_EQ(time_.wait_for_sleeps(2), start_ + 3s);
  EXPECT_EQ(late_->load(), 0u);
  time_.set(start_ + 4s + 1ns);  // frame 3 one period and a nanosecond behind: late; frame 4 on time
  read_frame();
  read_frame();
  ASSERT_EQ(time_.wait_for_sleeps(3), start_ + 5s);
  EXPECT_EQ(late_->load(), 1u);
}

// A stop that arrives while a frame is being written ends the pacer right after that write, without waiting for
// the next deadline.
TEST_F(Pacer, AStopDuringAWriteEndsRightAfterIt) {
  constexpr std::uint32_t w = 1280, h = 720;  // a frame far larger than the pipe: its write blocks
  const std::size_t bytes = capture::nv12::frame_bytes(w, h);
  run(30, w, h);
  ASSERT_EQ(read_bytes(4096).size(), 4096u);  // the write of frame 0 has begun
  stop_->store(true);
  EXPECT_EQ(read_bytes(bytes - 4096).size(), bytes - 4096) << "the frame begun is finished";
  // The sign that it returned rather than went to sleep; a pacer asleep is woken by TearDown.
  const bool returned = thread_.ended_within(30s);
  EXPECT_TRUE(returned);
  EXPECT_EQ(time_.sleeps(), 0u) << "no sleep after the stop";
  if (returned) {
    EXPECT_TRUE(at_eof()) << "and the pipe is closed";
  }
}

TEST_F(Pacer, ALongRunKeepsItsScheduleWithoutDrift) {
  // A reader that drains everything, so the pacer can catch up with a jump of 1000 s in one go.
  std::atomic<std::uint64_t> frames{0};
  test_support::BoundedThread reader(
      [&] {
        Frame buf(1 << 16);
        std::uint64_t bytes = 0;
        for (;;) {
          const ssize_t r = ::read(read_end_.get(), buf.data(), buf.size());
          if (r <= 0) break;
          bytes += std::uint64_t(r);
          frames = bytes / kBytes;
        }
      },
      "the reader");
  run(90);
  ASSERT_TRUE(time_.wait_for_sleeps(1));
  time_.set(start_ + 1000s);
  // Frames 0 to 90000 are due; the next sleep is for frame 90001 at exactly 1000 s + floor(1e9 / 90) ns.
  EXPECT_EQ(time_.wait_for_sleeps(2, 60s), start_ + 1000s + 11'111'111ns);
  stop_->store(true);
  time_.advance(1h);
  join();
  reader.join_within(30s);  // the pacer's end closed the pipe
  EXPECT_EQ(frames.load(), 90'001u);
}

TEST_F(Pacer, AStopFlagSetBeforeTheStartWritesNothingAndClosesThePipe) {
  stop_->store(true);
  run(60);
  join();
  EXPECT_TRUE(at_eof());
  EXPECT_EQ(time_.sleeps(), 0u);
}

TEST_F(Pacer, AStopDuringTheSleepEndsWithoutAnotherFrame) {
  run(60);
  read_frame();
  ASSERT_TRUE(time_.wait_for_sleeps(1));
  stop_->store(true);
  time_.set(deadline(1, 60));
  join();
  EXPECT_TRUE(at_eof()) << "no frame after the stop, and the pipe is closed";
}

TEST_F(Pacer, AClosedReaderEndsThePacerQuietlyAndItsEndIsClosed) {
  run(30);
  read_frame();
  ASSERT_TRUE(time_.wait_for_sleeps(1));
  read_end_.reset();  // FFmpeg exited
  time_.set(deadline(1, 30));
  join();
  EXPECT_TRUE(returned_);
  EXPECT_TRUE(write_end_closed());
  EXPECT_FALSE(stop_->load());
}

TEST_F(Pacer, AFrameLargerThanThePipeArrivesWholeThroughPartialWrites) {
  constexpr std::uint32_t w = 1280, h = 720;
  Frame big(capture::nv12::frame_bytes(w, h));
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 31 % 253);
  slot_->put(std::make_shared<const Frame>(big));
  run(30, w, h);
  // Read in small pieces so that the pacer's writes are cut into many parts.
  Frame got;
  while (got.size() < big.size()) {
    const Frame piece = read_bytes(std::min<std::size_t>(4096 + got.size() % 777, big.size() - got.size()));
    ASSERT_FALSE(piece.empty());
    got.insert(got.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(got, big);
  EXPECT_TRUE(time_.wait_for_sleeps(1));
}

TEST_F(Pacer, ZeroFpsWritesNothingAndClosesThePipe) {
  run(0);
  join();
  EXPECT_TRUE(at_eof());
}

}  // namespace
