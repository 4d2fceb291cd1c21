#include "mac/audio/wav.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <thread>

#include "async_run.h"
#include "mac/audio/clock.h"
#include "test_support/bounded_thread.h"
#include "test_support/temp_dir.h"
#include "mac/transmitter/process.h"
#include "mac/util/sigpipe.h"
#include "mac/util/thread_clock.h"
#include "test_support/build_paths.h"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing_support::run_until_done;

const std::vector<std::uint8_t> kHeader = {
    'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E',  // RIFF, length not given
    'f', 'm', 't', ' ', 16, 0, 0, 0,                                  // format chunk of 16 bytes
    3, 0, 2, 0,                                                       // IEEE float, 2 channels
    0x80, 0xBB, 0, 0,                                                 // 48000 Hz
    0x00, 0xDC, 0x05, 0,                                              // 384000 bytes per second
    8, 0, 32, 0,                                                      // 8 bytes per frame, 32 bits
    'd', 'a', 't', 'a', 0xFF, 0xFF, 0xFF, 0xFF};                      // data, length not given

TEST(WavHeader, IsTheFloatStereo48kHeaderWithOpenLengths) {
  const auto h = audio::wav::header();
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.end()), kHeader);
}

/// A pipe whose write end the writer gets and whose read end the test reads.
class WavWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::ignore_sigpipe();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end_ = fds[0];
    write_end_.emplace(io_, fds[1]);
  }
  void TearDown() override {
    if (read_end_ >= 0) ::close(read_end_);
  }
  /// Everything written, once the writer has closed its end.
  std::vector<std::uint8_t> read_all() {
    std::vector<std::uint8_t> out;
    std::uint8_t buf[65536];
    for (ssize_t n; (n = ::read(read_end_, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
    return out;
  }
  /// Runs whatever is ready on the context, without waiting.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      io_.restart();
      io_.poll();
    }
  }
  /// Queues blocks filled with 1, 2, ... `count`, ends the channel, and gives the stream they make.
  static std::vector<std::uint8_t> send_numbered_blocks(audio::BlockSender tx, std::uint8_t count) {
    std::vector<std::uint8_t> expect = kHeader;
    for (std::uint8_t i = 1; i <= count; ++i) {
      audio::Bytes block(3840, i);
      expect.insert(expect.end(), block.begin(), block.end());
      EXPECT_TRUE(tx.send(std::move(block)));
    }
    return expect;
  }
  net::awaitable<int> write(audio::BlockReceiver rx) {
    co_await audio::wav::write_stream(std::move(*write_end_), std::move(rx));
    co_return 0;
  }

  net::io_context io_;
  int read_end_ = -1;
  std::optional<net::posix::stream_descriptor> write_end_;
};

TEST_F(WavWriterTest, HeaderThenEveryBlockUntilTheChannelEnds) {
  auto [tx, rx] = audio::make_block_channel(50);
  const auto expect = send_numbered_blocks(std::move(tx), 3);
  run_until_done(io_, write(std::move(rx)));
  EXPECT_EQ(read_all(), expect);
}

// A pipe with room for about one block: the writer meets a full pipe mid-stream, waits for room and still
// delivers every byte in order.
TEST_F(WavWriterTest, AFullPipeHoldsTheWriterWithoutLosingBytes) {
  ASSERT_GT(::fcntl(read_end_, F_SETPIPE_SZ, 4096), 0);
  auto [tx, rx] = audio::make_block_channel(50);
  const auto expect = send_numbered_blocks(std::move(tx), 8);
  auto writer = write(std::move(rx));
  net::co_spawn(io_, std::move(writer), net::detached);
  settle();  // the header and the first block fit; the second waits for room
  int queued = 0;
  ASSERT_EQ(::ioctl(read_end_, FIONREAD, &queued), 0);
  EXPECT_EQ(queued, int(kHeader.size() + 3840));
  std::vector<std::uint8_t> got;
  test_support::BoundedThread reader([&] { got = read_all(); }, "the pipe's reader");
  EXPECT_TRUE(testing_support::drain(io_));
  reader.join_within(std::chrono::seconds(30));  // ends once the writer has closed its end
  EXPECT_EQ(got, expect);
}

TEST_F(WavWriterTest, NoSourceGivesHeaderAndSilentBlocksOnSchedule) {
  util::ManualThreadClock time;
  const auto start = time.now();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = audio::make_block_channel(50);
  test_support::BoundedThread clock(
      [&, tx = std::move(tx)]() mutable {
        audio::clock::run_clock_from(audio::mixer::Mixer({std::make_shared<audio::mixer::Queue>()}), std::move(tx),
                                     stop, start, time);
      },
      "the audio clock thread");
  ASSERT_EQ(time.wait_for_sleeps(1), start + 10ms);
  time.advance(30ms);
  ASSERT_EQ(time.wait_for_sleeps(2), start + 40ms);  // blocks 1 to 3 are out
  stop->store(true);
  time.advance(10ms);  // block 4, then the stop is seen
  clock.join_within(30s);
  run_until_done(io_, write(std::move(rx)));
  std::vector<std::uint8_t> expect = kHeader;
  expect.resize(kHeader.size() + 4 * 3840, 0);
  EXPECT_EQ(read_all(), expect);
}

TEST_F(WavWriterTest, EndsWhenTheReaderIsGoneAndThenFailsTheClocksSend) {
  ::close(read_end_);
  read_end_ = -1;
  auto [tx, rx] = audio::make_block_channel(50);
  ASSERT_TRUE(tx.send(audio::Bytes(3840, 1)));
  run_until_done(io_, write(std::move(rx)));
  EXPECT_FALSE(tx.send(audio::Bytes(3840, 2)));
}

TEST_F(WavWriterTest, CancellationEndsAWriterWaitingForBlocks) {
  auto [tx, rx] = audio::make_block_channel(50);
  net::cancellation_signal abort;
  bool ended = false;
  net::co_spawn(io_, write(std::move(rx)), net::bind_cancellation_slot(abort.slot(), [&](std::exception_ptr, int) {
                  ended = true;
                }));
  settle();  // header written; now waiting for a block
  EXPECT_FALSE(ended);
  abort.emit(net::cancellation_type::terminal);
  settle();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(tx.send(audio::Bytes(3840, 1)));  // the receiver went with the writer
  const auto got = read_all();
  EXPECT_EQ(got, kHeader);
}

// The fake FFmpeg checks the header and counts the blocks it was given on standard input.
TEST(WavStream, FakeFfmpegReadsTheHeaderAndBlocks) {
  net::io_context io;
  const test_support::TempDir dir("cindral-wav");
  ::setenv("FAKE_FFMPEG_RECORD", dir.file("record").c_str(), 1);
  ::setenv("FAKE_FFMPEG_ACTIONS", "wait-audio\nexit 0", 1);
  const std::vector<std::string> args = {"-f", "wav", "-i", "pipe:0"};
  auto s = transmitter::process::spawn(
      io.get_executor(), std::string(CINDRAL_SUPPORT_BIN) + "/fake-ffmpeg", args, [](std::string) { return true; },
      [](std::string) {});
  ::unsetenv("FAKE_FFMPEG_ACTIONS");
  ::unsetenv("FAKE_FFMPEG_RECORD");
  ASSERT_TRUE(s.ok());
  s->video.reset();
  auto [tx, rx] = audio::make_block_channel(50);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(audio::Bytes(3840, 0)));
  { audio::BlockSender done = std::move(tx); }
  net::co_spawn(io, audio::wav::write_stream(std::move(s->stdin_pipe), std::move(rx)), net::detached);
  auto status = run_until_done(io, s->child.wait());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 0);
  const std::string record = test_support::read_file(dir.path() / "record");
  EXPECT_NE(record.find("wav_header=ok\n"), std::string::npos) << record;
  EXPECT_NE(record.find("wav_bytes=19200\n"), std::string::npos) << record;
}

// The real FFmpeg takes both pipes at once, as in a stream: NV12 on descriptor 3 and the WAV stream on its input.
TEST(WavStream, RealFfmpegReadsVideoAndWavTogether) {
  if (::access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "no ffmpeg";
  util::ignore_sigpipe();
  net::io_context io;
  const std::vector<std::string> args = {
      "-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1", "-f", "rawvideo", "-pix_fmt", "nv12",
      "-video_size", "64x48", "-framerate", "30", "-i", "pipe:3", "-f", "wav", "-i", "pipe:0", "-map", "0:v",
      "-map", "1:a", "-f", "null", "-"};
  std::vector<std::string> progress;
  std::vector<std::string> errors;
  auto s = transmitter::process::spawn(
      io.get_executor(), "/usr/bin/ffmpeg", args,
      [&](std::string line) {
        progress.push_back(std::move(line));
        return true;
      },
      [&](std::string line) { errors.push_back(std::move(line)); });
  ASSERT_TRUE(s.ok());
  auto [tx, rx] = audio::make_block_channel(50);
  net::co_spawn(io, audio::wav::write_stream(std::move(s->stdin_pipe), std::move(rx)), net::detached);
  // 0.5 s of each: 15 frames and 50 blocks, written from plain threads as the pacer and the clock do.
  test_support::BoundedThread video(
      [fd = s->video.release()] {
        const std::string frame(64 * 48 * 3 / 2, '\x40');
        for (int i = 0; i < 15; ++i) {
          if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) break;
        }
        ::close(fd);
      },
      "the video writer");
  test_support::BoundedThread audio(
      [tx = std::move(tx)]() mutable {
        audio::mixer::Mixer mixer({std::make_shared<audio::mixer::Queue>()});
        for (int i = 0; i < 50; ++i) tx.send(audio::mixer::to_bytes(mixer.next_block()));
      },
      "the audio sender");
  auto status = run_until_done(io, s->child.wait());
  video.join_within(30s);
  audio.join_within(30s);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, (transmitter::process::ExitStatus{true, 0, 0}));
  io.restart();
  io.run_for(5s);
  EXPECT_TRUE(errors.empty()) << errors.front();
  std::string frames;
  for (const auto& l : progress) {
    if (l.starts_with("frame=")) frames = l;
  }
  EXPECT_EQ(frames, "frame=15");
}

}  // namespace
