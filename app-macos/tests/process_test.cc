#include "mac/transmitter/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <map>
#include <vector>

#include "async_run.h"
#include "mac/util/sigpipe.h"
#include "test_support/temp_dir.h"
#include "test_support/build_paths.h"

namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using transmitter::process::ExitStatus;
using transmitter::process::Spawned;
using testing_support::drain;
using testing_support::run_until_done;

const std::string kFake = std::string(CINDRAL_SUPPORT_BIN) + "/fake-ffmpeg";

/// Video arguments for 64x48 NV12 on descriptor 3, as the stream and probe command lines give them.
const std::vector<std::string> kVideoArgs = {"-f", "rawvideo", "-pix_fmt", "nv12", "-video_size", "64x48",
                                             "-framerate", "30", "-i", "pipe:3"};
constexpr std::size_t kFrameBytes = 64 * 48 * 3 / 2;

int count_open_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

void write_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    ASSERT_GT(n, 0) << std::strerror(errno);
    off += static_cast<std::size_t>(n);
  }
}

/// A temporary folder for the fake's record, and the lines each child printed.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("FAKE_FFMPEG_RECORD", dir_.file("record").c_str(), 1); }
  void TearDown() override {
    ::unsetenv("FAKE_FFMPEG_RECORD");
    ::unsetenv("FAKE_FFMPEG_ACTIONS");
  }

  util::Result<Spawned, std::error_code> spawn(const std::string& path, const std::vector<std::string>& args) {
    return transmitter::process::spawn(
        io_.get_executor(), path, args,
        [this](std::string line) {
          out_.push_back(std::move(line));
          return true;
        },
        [this](std::string line) { err_.push_back(std::move(line)); });
  }

  util::Result<Spawned, std::error_code> spawn_fake(const std::string& actions,
                                                    const std::vector<std::string>& args = kVideoArgs) {
    ::setenv("FAKE_FFMPEG_ACTIONS", actions.c_str(), 1);
    return spawn(kFake, args);
  }

  ExitStatus wait(Spawned& s) {
    auto r = run_until_done(io_, s.child.wait());
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : ExitStatus{};
  }

  std::map<std::string, std::string> record() {
    std::map<std::string, std::string> m;
    std::istringstream f(test_support::read_file(dir_.path() / "record"));
    for (std::string line; std::getline(f, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
  }

  net::io_context io_;
  test_support::TempDir dir_{"cindral-process"};
  std::vector<std::string> out_;
  std::vector<std::string> err_;
};

TEST_F(ProcessTest, ChildReadsFramesFromDescriptor3AndSeesItsEnd) {
  const int inherited = ::dup(0);  // not close-on-exec: must still not reach the child
  auto s = spawn_fake("wait-video\nwait-audio\nprogress read N/A 0 end\nexit 0");
  ASSERT_TRUE(s.ok()) << s.error().message();
  write_all(s->video.get(), std::string(5 * kFrameBytes, '\x10'));
  s->video.reset();
  s->stdin_pipe.close();
  EXPECT_EQ(wait(*s), (ExitStatus{true, 0, 0}));
  ::close(inherited);
  auto r = record();
  EXPECT_EQ(r["video_fd"], "open");
  EXPECT_EQ(r["video_frames"], "5");
  EXPECT_EQ(r["video_eof"], "1");
  EXPECT_EQ(r["fds"], "0,1,2,3");
  EXPECT_EQ(r["pgid_is_pid"], "1");
  EXPECT_EQ(r["argc"], std::to_string(kVideoArgs.size()));
  EXPECT_TRUE(drain(io_));
  EXPECT_NE(std::find(out_.begin(), out_.end(), "frame=5"), out_.end());
  EXPECT_EQ(out_.back(), "progress=end");
}

/// Frees descriptors 3 and 4 for one test: whatever sits there (inherited from the test runner, unused here)
/// moves aside and comes back afterwards.
class FreeDescriptors3And4 {
 public:
  FreeDescriptors3And4() {
    for (int fd : {3, 4}) {
      saved_[fd - 3] = ::fcntl(fd, F_DUPFD_CLOEXEC, 100);
      if (saved_[fd - 3] >= 0) ::close(fd);
    }
  }
  ~FreeDescriptors3And4() {
    for (int fd : {3, 4}) {
      if (saved_[fd - 3] < 0) continue;
      ::dup2(saved_[fd - 3], fd);
      ::close(saved_[fd - 3]);
    }
  }

 private:
  int saved_[2];
};

// The pipe's read end can itself be descriptor 3; the child must then still find it there.
TEST_F(ProcessTest, ReadEndThatIsAlreadyDescriptor3StaysOpenInTheChild) {
  FreeDescriptors3And4 free_low;
  // Hold 3 and 4 while the test's descriptors open, then release them so that the video pipe gets them.
  const int hold3 = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  const int hold4 = ::fcntl(0, F_DUPFD_CLOEXEC, 4);
  ASSERT_EQ(hold3, 3);
  ASSERT_EQ(hold4, 4);
  ::close(hold3);
  ::close(hold4);
  ::setenv("FAKE_FFMPEG_ACTIONS", "wait-video\nexit 0", 1);
  auto s = transmitter::process::spawn(
      io_.get_executor(), kFake, kVideoArgs, [](std::string) { return true; }, [](std::string) {});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->video.get(), 4);  // so the read end was 3
  write_all(s->video.get(), std::string(3 * kFrameBytes, '\x20'));
  s->video.reset();
  auto status = run_until_done(io_, s->child.wait());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, (ExitStatus{true, 0, 0}));
  auto r = record();
  EXPECT_EQ(r["video_fd"], "open");
  EXPECT_EQ(r["video_frames"], "3");
}

// FFmpeg exits 0 even when descriptor 3 was never readable ("Output file is empty, nothing was encoded"), so the
// exit code alone proves nothing: the frames must show up in its progress.
TEST_F(ProcessTest, RealFfmpegEncodesTheFramesWrittenToDescriptor3) {
  if (::access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "no ffmpeg";
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1"};
  args.insert(args.end(), kVideoArgs.begin(), kVideoArgs.end());
  args.insert(args.end(), {"-f", "null", "-"});
  auto s = spawn("/usr/bin/ffmpeg", args);
  ASSERT_TRUE(s.ok()) << s.error().message();
  write_all(s->video.get(), std::string(10 * kFrameBytes, '\x50'));
  s->video.reset();
  s->stdin_pipe.close();
  EXPECT_EQ(wait(*s), (ExitStatus{true, 0, 0}));
  EXPECT_TRUE(drain(io_));
  std::string last_frame;
  for (const auto& l : out_) {
    if (l.starts_with("frame=")) last_frame = l;
  }
  EXPECT_EQ(last_frame, "frame=10");
  ASSERT_FALSE(out_.empty());
  EXPECT_EQ(out_.back(), "progress=end");
}

TEST_F(ProcessTest, FailedSpawnReturnsTheErrorAndLeavesNoDescriptor) {
  const struct {
    std::string path;
    int error;
  } cases[] = {
      {"/nonexistent/ffmpeg", ENOENT},
      {dir_.path().string(), EACCES},  // a folder is not executable
  };
  for (const auto& c : cases) {
    const int before = count_open_fds();
    auto s = spawn(c.path, kVideoArgs);
    ASSERT_FALSE(s.ok()) << c.path;
    EXPECT_EQ(s.error().value(), c.error) << c.path;
    EXPECT_EQ(count_open_fds(), before) << c.path;
  }
}

TEST_F(ProcessTest, OutputLinesLoseTheirLineEndsAndInvalidErrorTextIsReplaced) {
  auto s = spawn_fake(
      "out-raw frame=1\\r\\nprogress=continue\\r\\n\n"
      "out-raw last without end\n"
      "err-raw one\\r\\n\n"
      "err-raw \\n\n"
      "err-raw caf\\xc3\\xa9 \\xc3\\t  \\n\n"
      "err-raw wide\\xc2\\xa0\\xe2\\x80\\xaf\\n\n"
      "err [rtsp @ 0x5581] method ANNOUNCE failed: {url}\n"
      "err-raw tail\n"
      "exit 1",
      {"-i", "pipe:3", "rtsp://app:secret-token@127.0.0.1:4321/abc"});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(wait(*s), (ExitStatus{true, 1, 0}));
  s->video.reset();
  s->stdin_pipe.close();
  EXPECT_TRUE(drain(io_));
  EXPECT_EQ(out_, (std::vector<std::string>{"frame=1", "progress=continue", "last without end"}));
  EXPECT_EQ(err_, (std::vector<std::string>{
                      "one", "", "caf\u00e9 \uFFFD", "wide",  // Unicode white space (U+00A0, U+202F) too
                      "[rtsp @ 0x5581] method ANNOUNCE failed: rtsp://app:secret-token@127.0.0.1:4321/abc",
                      "tail"}));
}

// Output without line ends must not grow a line without bound: it arrives in pieces of 64 KiB.
TEST_F(ProcessTest, OverlongLinesArriveInPieces) {
  auto s = spawn_fake("err " + std::string(100000, 'a') + "\nexit 0");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(wait(*s), (ExitStatus{true, 0, 0}));
  s->video.reset();
  s->stdin_pipe.close();
  EXPECT_TRUE(drain(io_));
  ASSERT_EQ(err_.size(), 2u);
  EXPECT_EQ(err_[0], std::string(65536, 'a'));
  EXPECT_EQ(err_[1], std::string(100000 - 65536, 'a'));
}

// A progress line that is not UTF-8 is a read error: nothing from it on is delivered.
TEST_F(ProcessTest, ProgressReaderEndsAtALineThatIsNotUtf8) {
  auto s = spawn_fake("out-raw frame=1\\n\nout-raw bad \\xff\\xfe line\\n\nout-raw frame=2\\n\nexit 0");
  ASSERT_TRUE(s.ok()) << s.error().message();
  wait(*s);  // a normal exit, or SIGPIPE when the last line came after the reader had closed its end
  s->video.reset();
  s->stdin_pipe.close();
  EXPECT_TRUE(drain(io_));
  EXPECT_EQ(out_, (std::vector<std::string>{"frame=1"}));
}

TEST_F(ProcessTest, ProgressReaderEndsWhenItsSinkDeclines) {
  int calls = 0;
  ::setenv("FAKE_FFMPEG_ACTIONS", "progress 1 1000 0 continue\nprogress 2 2000 0 continue\nexit 0", 1);
  auto s = transmitter::process::spawn(
      io_.get_executor(), kFake, kVideoArgs,
      [&calls](std::string) {
        ++calls;
        return false;
      },
      [](std::string) {});
  ASSERT_TRUE(s.ok());
  wait(*s);  // a normal exit, or SIGPIPE when the second block came after the reader had closed its end
  s->video.reset();
  s->stdin_pipe.close();
  EXPECT_TRUE(drain(io_));
  EXPECT_EQ(calls, 1);
}

TEST_F(ProcessTest, AbortAndKillAreReportedAsSignals) {
  auto aborted = spawn_fake("abort");
  ASSERT_TRUE(aborted.ok());
  EXPECT_EQ(wait(*aborted), (ExitStatus{false, 0, SIGABRT}));

  auto hung = spawn_fake("hang");
  ASSERT_TRUE(hung.ok());
  EXPECT_FALSE(hung->child.try_wait());
  EXPECT_FALSE(hung->child.kill());
  EXPECT_EQ(wait(*hung), (ExitStatus{false, 0, SIGKILL}));
  // Once reaped the pid may belong to someone else: killing again must do nothing and report no error.
  EXPECT_FALSE(hung->child.kill());
  EXPECT_EQ(hung->child.status(), (ExitStatus{false, 0, SIGKILL}));
}

// The encoder probe races the wait against a deadline: a cancelled wait leaves the child running and waitable.
TEST_F(ProcessTest, CancelledWaitLeavesTheChildToBeKilledAndWaitedAgain) {
  auto s = spawn_fake("hang");
  ASSERT_TRUE(s.ok());
  net::cancellation_signal cancel;
  std::optional<util::Result<ExitStatus, std::error_code>> first;
  net::co_spawn(io_, testing_support::as_optional(s->child.wait()),
                net::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto r) { first = *r; }));
  io_.poll();
  cancel.emit(net::cancellation_type::terminal);
  for (int i = 0; i < 20 && !first; ++i) {
    io_.restart();
    io_.poll();
  }
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->ok());
  EXPECT_TRUE(first->error() == std::errc::operation_canceled) << first->error().message();
  EXPECT_FALSE(s->child.try_wait());
  EXPECT_FALSE(s->child.kill());
  EXPECT_EQ(wait(*s), (ExitStatus{false, 0, SIGKILL}));
}

TEST_F(ProcessTest, DroppingTheChildKillsAndReapsIt) {
  pid_t pid = 0;
  {
    auto s = spawn_fake("hang");
    ASSERT_TRUE(s.ok());
    pid = s->child.pid();
    EXPECT_EQ(::getpgid(pid), pid);  // leads a process group of its own
    EXPECT_NE(::getpgid(pid), ::getpgrp());
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);  // already reaped: no zombie left
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  EXPECT_TRUE(drain(io_));
}

TEST_F(ProcessTest, ChildStartsWithEmptySignalMaskAndDefaultSigpipe) {
  util::ignore_sigpipe();
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto s = spawn_fake("exit 0");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(wait(*s), (ExitStatus{true, 0, 0}));
  auto r = record();
  EXPECT_EQ(r["sig_blocked"], "0000000000000000");
  const unsigned long long ignored = std::stoull(r["sig_ignored"], nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

// With SIGPIPE ignored, writing into a pipe the child closed fails with EPIPE instead of ending the program.
TEST_F(ProcessTest, WritingToAClosedInputFailsInsteadOfKillingTheProgram) {
  util::ignore_sigpipe();
  auto s = spawn_fake("close-stdin\nclose-video\nsleep 100\nexit 0");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(wait(*s), (ExitStatus{true, 0, 0}));
  boost::system::error_code ec;
  net::write(s->stdin_pipe, net::buffer(std::string(4096, 'a')), ec);
  EXPECT_EQ(ec, net::error::broken_pipe);
  EXPECT_EQ(::write(s->video.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
