// End to end in real time: a display of the scripted machine, captured and paced into a real FFmpeg on
// descriptor 3, encoded with libx264 to a short file that ffprobe then measures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "async_run.h"
#include "mac/capture/pacer.h"
#include "mac/capture/video.h"
#include "standin/machine.h"
#include "standin/synth.h"
#include "test_support/bounded_thread.h"
#include "test_support/command.h"
#include "test_support/temp_dir.h"
#include "mac/transmitter/process.h"
#include "mac/util/sigpipe.h"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace machine = standin::machine;
using transmitter::process::ExitStatus;

using test_support::output_of;

bool have(const char* program) { return std::system((std::string("command -v ") + program + " >/dev/null").c_str()) == 0; }

net::awaitable<util::Result<ExitStatus, std::error_code>> wait_exit(transmitter::process::Child* child) {
  co_return co_await child->wait();
}

/// The pacer's thread, stopped and joined on every way out of the test, a failed wait included: FFmpeg is
/// killed first (nothing once it was reaped), so that a write blocked on its pipe fails and the pacer returns.
/// The join has a limit: a pacer that ignores both its stop flag and the failed write fails the test.
class PacerThread {
 public:
  PacerThread(test_support::BoundedThread thread, std::shared_ptr<std::atomic<bool>> stop,
              transmitter::process::Child& ffmpeg)
      : thread_(std::move(thread)), stop_(std::move(stop)), ffmpeg_(ffmpeg) {}
  PacerThread(const PacerThread&) = delete;
  PacerThread& operator=(const PacerThread&) = delete;
  ~PacerThread() { join(); }

  void join() {
    if (!thread_.joinable()) return;
    stop_->store(true);
    (void)ffmpeg_.kill();
    thread_.join_within(std::chrono::seconds(30));
  }

 private:
  test_support::BoundedThread thread_;
  std::shared_ptr<std::atomic<bool>> stop_;
  transmitter::process::Child& ffmpeg_;
};

TEST(CaptureEndToEnd, ADisplayPacedIntoFfmpegBecomesA720p30File) {
  if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  util::ignore_sigpipe();
  machine::Scenario scenario = machine::default_scenario();
  scenario.delivery = machine::Delivery::realtime;
  scenario.displays = {{5, 1920, 1080, true}};
  machine::load(scenario);
  const test_support::TempDir dir("cindral-capture-e2e");
  struct Cleanup {
    ~Cleanup() { machine::load(machine::default_scenario()); }
  } cleanup;
  const fs::path out = dir.path() / "capture.mp4";

  const auto target = capture::video::resolve(protocol::Source::monitor(0));
  ASSERT_TRUE(target.ok()) << target.error();
  net::io_context io;
  const std::vector<std::string> args = {
      "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "nv12", "-video_size",
      "1280x720", "-framerate", "30", "-i", "pipe:3", "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo",
      "-t", "2", "-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac", "-y", out.string()};
  std::vector<std::string> errors;
  auto spawned = transmitter::process::spawn(
      io.get_executor(), "ffmpeg", args, [](std::string) { return true; },
      [&](std::string line) { errors.push_back(std::move(line)); });
  ASSERT_TRUE(spawned.ok()) << spawned.error().message();
  spawned->stdin_pipe.close();

  auto slot = std::make_shared<capture::LatestFrame>();
  auto [stop_tx, stop_rx] = runtime::unbounded<capture::video::Stop>();
  auto started = capture::video::start(*target, 1280, 720, 30, slot, stop_tx);
  ASSERT_TRUE(started.ok()) << started.error();
  std::optional<capture::video::Video> video(std::move(*started));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto late = std::make_shared<std::atomic<std::uint64_t>>(0);
  test_support::BoundedThread paced(
      [pipe = std::move(spawned->video), slot, stop, late]() mutable {
        capture::run_pacer(std::move(pipe), slot, 1280u, 720u, 30u, std::chrono::steady_clock::now(), stop, late,
                           util::steady_thread_clock());
      },
      "the pacer");
  PacerThread pacer(std::move(paced), stop, spawned->child);

  // FFmpeg ends after 2 s of output; the pacer's next write then fails and it ends by itself.
  const auto status = testing_support::run_until_done(io, wait_exit(&spawned->child), std::chrono::seconds(30));
  pacer.join();
  video.reset();
  testing_support::drain(io, std::chrono::seconds(2));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, (ExitStatus{true, 0, 0})) << ::testing::PrintToString(errors);
  EXPECT_FALSE(stop_rx.try_recv());

  EXPECT_EQ(output_of("ffprobe -v error -select_streams v:0 -show_entries stream=width,height,r_frame_rate,nb_frames "
                      "-of csv=p=0 " + out.string()),
            "1280,720,30/1,60\n");
  // A frame from the second second shows the machine's pattern (its frame counter), not black.
  const std::string luma = output_of("ffmpeg -v error -i " + out.string() +
                                     " -vf 'select=eq(n\\,45)' -frames:v 1 -f rawvideo -pix_fmt gray -");
  ASSERT_EQ(luma.size(), 1280u * 720u);
  const auto number = standin::synth::read_frame_number(reinterpret_cast<const std::uint8_t*>(luma.data()), 1280, 720);
  EXPECT_GT(number, 0u);
  EXPECT_LT(number, 1000u);
}

}  // namespace
