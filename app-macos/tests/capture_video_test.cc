// Video capture against the scripted machine: resolving sources, target checks, stream settings, the frame
// handler's checks and stop messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "mac/capture/nv12.h"
#include "mac/capture/pacer.h"
#include "mac/capture/video.h"
#include "standin/machine.h"
#include "standin/synth.h"
#include "mac/util/sigpipe.h"
#include "mac/util/thread_clock.h"
#include "test_support/bounded_thread.h"
#include "test_support/poll.h"

namespace {

namespace machine = standin::machine;
namespace sck = standin::sck;
namespace cv = standin::cv;
using capture::video::Stop;
using capture::video::Target;
using protocol::Source;

/// Two displays (7 first), two windows, frames delivered only when a test asks.
machine::Scenario desk() {
  // The display ids differ from their indices, and no window shares an id with a display, so a
  // mix-up of index and id or of the two kinds shows up in the tests.
  machine::Scenario s = machine::default_scenario();
  s.delivery = machine::Delivery::manual;
  s.displays = {{7, 1920, 1080, false}, {9, 1512, 982, true}};
  s.apps = {{"com.example.editor", "Editor", 501}};
  s.windows = {{42, "Notes", {0, 0, 800, 600}, 0, true, false, 501},
               {43, "Minimised", {0, 0, 800, 600}, 0, false, false, 501}};
  return s;
}

// The scripted machine is shared by the whole process. It is loaded afresh before each test and
// reset afterwards, so that faults, permissions and removed windows set by one test don't reach
// the next.
class CaptureVideo : public ::testing::Test {
 protected:
  void SetUp() override { machine::load(desk()); }
  void TearDown() override { machine::load(machine::default_scenario()); }

  // Each stream started here writes into the fixture's slot and reports to its stop channel. The
  // caller has to keep the returned video, because the capture ends when it is destroyed.
  util::Result<capture::video::Video> start(const Target& t, std::uint32_t w = 64, std::uint32_t h = 36,
                                            std::int32_t fps = 30) {
    return capture::video::start(t, w, h, fps, slot_, stop_tx_);
  }
  // The frame number drawn into the slot's frame, or none while the slot is empty.
  std::optional<std::uint64_t> slot_frame_number(std::size_t w = 64, std::size_t h = 36) {
    // The local reference keeps the frame alive while its number is read, even if a newer frame
    // replaces it in the slot.
    const auto f = slot_->get();
    if (!f) return std::nullopt;
    EXPECT_EQ(f->size(), capture::nv12::frame_bytes(w, h));
    return standin::synth::read_frame_number(f->data(), w, h);
  }

  std::shared_ptr<capture::LatestFrame> slot_ = std::make_shared<capture::LatestFrame>();
  std::pair<capture::video::StopSender, runtime::Receiver<Stop>> stop_ = runtime::unbounded<Stop>();
  capture::video::StopSender& stop_tx_ = stop_.first;
  runtime::Receiver<Stop>& stop_rx_ = stop_.second;
};

TEST_F(CaptureVideo, WindowIdTextsParseAsDecimalU32WithoutAskingTheMachine) {
  // With every content fetch set to fail, a successful resolve shows that the window id came from
  // the text alone.
  machine::edit([](auto& s) { s.faults.content_failures = 100; });
  struct Case {
    const char* text;
    std::optional<std::uint32_t> id;
  };
  // One leading plus and leading zeros are accepted. The upper bound is exact: 4294967295 passes
  // and 4294967296 is refused, as are signs without digits, spaces and trailing letters.
  for (const Case& c : {Case{"42", 42}, Case{"+42", 42}, Case{"0", 0}, Case{"4294967295", 4294967295u},
                        Case{"007", 7}, Case{"42a", {}}, Case{"-1", {}}, Case{"", {}}, Case{"+", {}},
                        Case{"++1", {}}, Case{" 1", {}}, Case{"4294967296", {}}, Case{"99999999999999999999", {}}}) {
    const auto r = capture::video::resolve(Source::window(c.text));
    if (c.id) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, Target::window(*c.id));
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // The rejected text is repeated unchanged, so an empty id leaves the message ending in a
      // space.
      EXPECT_EQ(r.error(), std::string("bad window id ") + c.text);
    }
  }
}

TEST_F(CaptureVideo, MonitorIndicesFollowTheFrameworksDisplayOrder) {
  // The index is a position in the machine's display list, not an id: 0 gives display 7 and 1
  // gives display 9. The error for a position past the end names the index that was asked for.
  EXPECT_EQ(*capture::video::resolve(Source::monitor(0)), Target::display(7));
  EXPECT_EQ(*capture::video::resolve(Source::monitor(1)), Target::display(9));
  const auto past = capture::video::resolve(Source::monitor(2));
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), "no display 2");
}

TEST_F(CaptureVideo, AFailedContentFetchGivesItsTextToResolveAndStart) {
  // One failure is meant for resolve and one for start, which fetches the content itself instead
  // of relying on an earlier lookup. Both are used up before the permission check below.
  machine::edit([](auto& s) { s.faults.content_failures = 2; });
  const auto resolved = capture::video::resolve(Source::monitor(0));
  ASSERT_FALSE(resolved.ok());
  EXPECT_EQ(resolved.error(), "Failed to fetch the shareable content");
  const auto started = start(Target::display(7));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Failed to fetch the shareable content");

  machine::edit([](auto& s) { s.permissions.screen = false; });
  const auto denied = capture::video::resolve(Source::monitor(0));
  ASSERT_FALSE(denied.ok());
  // Only a fragment is compared here, unlike the fixed text of the failed fetch above.
  EXPECT_NE(denied.error().find("declined"), std::string::npos);
}

TEST_F(CaptureVideo, ContentListsOffScreenWindowsAndIdsKeepTheOrder) {
  const auto c = capture::video::content();
  ASSERT_TRUE(c.ok());
  const auto ids = capture::video::ids(*c);
  EXPECT_EQ(ids.displays, (std::vector<std::uint32_t>{7, 9}));
  EXPECT_EQ(ids.windows, (std::vector<std::uint32_t>{42, 43}));
  // Window 43 is the minimised one; it still counts as existing because the content includes
  // windows that are off screen.
  EXPECT_TRUE(capture::video::exists(Target::window(43), ids));
  EXPECT_TRUE(capture::video::exists(Target::display(9), ids));
  EXPECT_FALSE(capture::video::exists(Target::display(42), ids)) << "a window id is not a display";
  EXPECT_FALSE(capture::video::exists(Target::window(7), ids));
}

TEST_F(CaptureVideo, TargetExistsFollowsTheMachineAndAssumesYesWhenItCannotList) {
  EXPECT_TRUE(capture::video::target_exists(Target::window(42)));
  // The window is removed from the machine between two identical questions, so the changed answer
  // shows that each call looks at the current content.
  machine::edit([](auto& s) { std::erase_if(s.windows, [](auto& w) { return w.id == 42; }); });
  EXPECT_FALSE(capture::video::target_exists(Target::window(42)));

  EXPECT_TRUE(capture::video::target_exists(Target::display(9)));
  machine::edit([](auto& s) { s.displays.pop_back(); });
  EXPECT_FALSE(capture::video::target_exists(Target::display(9)));

  // Display 9 was removed just above and the same question gave no. The yes here therefore comes
  // from the failed listing: a target counts as gone only when a successful listing lacks it.
  machine::edit([](auto& s) { s.faults.content_failures = 1; });
  EXPECT_TRUE(capture::video::target_exists(Target::display(9)));
  // The same holds for a denied permission: window 42 is already gone, yet the answer is yes
  // because nothing can be listed.
  machine::edit([](auto& s) { s.permissions.screen = false; });
  EXPECT_TRUE(capture::video::target_exists(Target::window(42)));
}

TEST_F(CaptureVideo, StartAppliesTheStreamSettingsAndTheFilterOfTheTarget) {
  auto video = start(Target::display(9), 1280, 720, 60);
  ASSERT_TRUE(video.ok()) << video.error();
  auto running = machine::running_streams();
  ASSERT_EQ(running.size(), 1u);
  // This refers into the vector of running streams, which is assigned again further down, so it
  // must not be used after that point.
  const sck::StreamConfiguration& c = running[0].config;
  EXPECT_EQ(c.width(), 1280u);
  EXPECT_EQ(c.height(), 720u);
  EXPECT_TRUE(c.scales_to_fit());
  EXPECT_EQ(c.pixel_format(), standin::fourcc("420v"));
  // The interval is a fraction of a second, value over timescale: 60 fps becomes 1/60.
  EXPECT_EQ(c.minimum_frame_interval().value, 1);
  EXPECT_EQ(c.minimum_frame_interval().timescale, 60);
  EXPECT_EQ(c.minimum_frame_interval().flags, standin::cm::kTimeFlagsValid);
  EXPECT_EQ(c.minimum_frame_interval().epoch, 0);
  EXPECT_EQ(c.queue_depth(), 4);
  EXPECT_TRUE(c.shows_cursor());
  EXPECT_TRUE(c.preserves_aspect_ratio());
  EXPECT_EQ(c.color_matrix(), "ITU_R_709_2");
  EXPECT_EQ(c.color_space_name(), "kCGColorSpaceITUR_709");
  // Sound is left out twice over: the configuration doesn't ask for it, and the screen output
  // checked below is the only one attached.
  EXPECT_FALSE(c.captures_audio());
  EXPECT_EQ(running[0].filter.kind(), sck::ContentFilter::Kind::display);
  EXPECT_EQ(running[0].filter.display()->display_id, 9u);
  EXPECT_TRUE(running[0].filter.excluded_windows().empty());
  EXPECT_EQ(running[0].outputs, std::vector<sck::OutputType>{sck::OutputType::screen});

  // The new stream is started before the assignment destroys the old one, so both exist for a
  // moment. The rate of 0 covers the case without a frame interval.
  video = start(Target::window(43), 64, 36, 0);  // replacing the first stream stops it
  ASSERT_TRUE(video.ok()) << video.error();
  running = machine::running_streams();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].filter.kind(), sck::ContentFilter::Kind::window);
  EXPECT_EQ(running[0].filter.window()->window_id, 43u);
  const auto& none = running[0].config.minimum_frame_interval();
  // At 0 fps the interval stays an all-zero time without the valid flag, rather than a fraction
  // with a zero timescale.
  EXPECT_EQ(std::tie(none.value, none.timescale, none.flags, none.epoch),
            std::make_tuple(std::int64_t{0}, std::int32_t{0}, std::uint32_t{0}, std::int64_t{0}));
}

TEST_F(CaptureVideo, DroppingTheVideoStopsTheCapture) {
  {
    auto video = start(Target::display(7));
    ASSERT_TRUE(video.ok());
    // The stream runs while the video is in scope. The check after the block needs no wait, so
    // destruction has to finish the stop before it returns.
    EXPECT_EQ(machine::running_streams().size(), 1u);
  }
  EXPECT_TRUE(machine::running_streams().empty());
}

// Neither 44 nor 8 is on the desk. A target can be built without resolve or vanish after it, so
// start has to look it up again.
TEST_F(CaptureVideo, AGoneTargetIsNamedByItsIdentifier) {
  auto window = start(Target::window(44));
  ASSERT_FALSE(window.ok());
  EXPECT_EQ(window.error(), "no window 44");
  auto display = start(Target::display(8));
  ASSERT_FALSE(display.ok());
  EXPECT_EQ(display.error(), "no display 8");
}

TEST_F(CaptureVideo, EveryFrameworkRefusalReturnsItsTextAndLeavesNothingRunning) {
  // The faults cover the configuration setters, creating the stream, adding its output and
  // starting it. The later ones matter most for cleanup, because a stream already exists by then.
  const std::vector<std::function<void(machine::Faults&)>> faults = {
      [](auto& f) { f.refused_setters = {"width"}; },
      [](auto& f) { f.refused_setters = {"pixel_format"}; },
      [](auto& f) { f.refused_setters = {"color_space_name"}; },
      [](auto& f) { f.create_failures = 1; },
      [](auto& f) { f.refused_outputs = {sck::OutputType::screen}; },
      [](auto& f) { f.start_failures = 1; },
  };
  for (std::size_t i = 0; i < faults.size(); ++i) {
    // Reloading drops the previous round's fault, so each round fails for its own reason only.
    machine::load(desk());
    machine::edit([&](auto& s) { faults[i](s.faults); });
    auto video = start(Target::display(7));
    ASSERT_FALSE(video.ok()) << i;
    EXPECT_FALSE(video.error().empty());
    EXPECT_TRUE(machine::running_streams().empty()) << i;
  }
  machine::load(desk());
  machine::edit([](auto& s) { s.faults.refused_setters = {"queue_depth"}; });
  auto refused = start(Target::display(7));
  ASSERT_FALSE(refused.ok());
  // The message names the refused setting, which tells one setter's failure from another's.
  EXPECT_EQ(refused.error(), "The system refused the setting queue_depth");
}

TEST_F(CaptureVideo, FramesArePackedIntoTheSlotAndOnlyTheNewestIsKept) {
  auto video = start(Target::display(7));
  ASSERT_TRUE(video.ok());
  EXPECT_FALSE(slot_->get()) << "empty until the first frame";
  machine::deliver_video_frames(1);
  // Frame numbers start at 0. The next two deliveries are frames 1 and 2, and the slot then holds
  // only 2.
  EXPECT_EQ(slot_frame_number(), 0u);
  // Held across the next deliveries on purpose: replacing the slot's frame must not free or reuse
  // the buffer behind this reference.
  const auto first = slot_->get();
  machine::deliver_video_frames(2);
  EXPECT_EQ(slot_frame_number(), 2u);
  EXPECT_EQ(first->size(), capture::nv12::frame_bytes(64, 36)) << "a reader's reference outlives the swap";
  // The machine pads every row with 0xFF; none of it may reach the packed frame.
  const auto f = slot_->get();
  EXPECT_EQ(std::count(f->begin(), f->end(), standin::synth::kPadding), 0);
}

TEST_F(CaptureVideo, BadSamplesAreDroppedAndTheSlotKeepsTheLastGoodFrame) {
  machine::edit([](auto& s) {
    using F = machine::FrameFault;
    // The faults apply to successive frames, one each, so the four deliveries below use them up
    // and the fifth frame is good.
    s.faults.frame_faults = {F::no_image, F::lock_fails, F::wrong_size, F::missing_plane};
  });
  auto video = start(Target::display(7));
  ASSERT_TRUE(video.ok());
  machine::deliver_video_frames(4);
  EXPECT_FALSE(slot_->get()) << "none of the four faulty frames may land";
  machine::deliver_video_frames(1);
  // Faulty frames still take a number: 0 to 3 were dropped, so the first good one is 4.
  EXPECT_EQ(slot_frame_number(), 4u);
  machine::edit([](auto& s) { s.faults.frame_faults = {machine::FrameFault::wrong_size}; });
  machine::deliver_video_frames(1);
  // Frame 5 was dropped without clearing the slot, so a reader goes on seeing the last good
  // picture.
  EXPECT_EQ(slot_frame_number(), 4u);
}

TEST_F(CaptureVideo, TheHandlerChecksTypeSizeAndStrideAndAlwaysUnlocks) {
  // The handler is called directly, without a stream, so that it can be given buffers and sample
  // types of the test's choosing.
  const capture::video::FrameHandler handler(slot_, 1920, 1080);
  const auto sample = [](cv::PixelBufferRef image) { return standin::cm::SampleBuffer::make_video(image, {}); };

  // Eight extra rows and a padded stride: the planes hold enough bytes for 1920x1080, so it is the
  // size check that has to refuse this buffer.
  auto tall = cv::PixelBuffer::make_nv12(1920, 1088, 2048);
  handler(sample(tall), sck::OutputType::screen);
  EXPECT_FALSE(slot_->get()) << "1920x1088 while 1920x1080 is expected";
  // Unlocking a buffer that isn't locked returns an invalid argument. Getting that result shows
  // that the handler released its own lock even though it refused the frame.
  EXPECT_EQ(tall->unlock_base_address(cv::kLockReadOnly), cv::kReturnInvalidArgument) << "left locked";

  // Rows narrower than the frame (never delivered by the framework) must not be read past the plane.
  std::vector<cv::PixelBuffer::Plane> narrow{{1920, 1080, 1600, cv::PixelBuffer::Bytes(1600 * 1080, 0)},
                                             {960, 540, 1600, cv::PixelBuffer::Bytes(1600 * 540, 0)}};
  // The buffer reports the expected 1920x1080, so the size check lets it through and the stride
  // has to be caught. Its luma plane has 1600 * 1080 = 1,728,000 bytes, while packing needs
  // 2,073,600.
  auto short_rows = std::make_shared<cv::PixelBuffer>(standin::fourcc("420v"), 1920, 1080, std::move(narrow));
  handler(sample(short_rows), sck::OutputType::screen);
  EXPECT_FALSE(slot_->get());

  auto good = cv::PixelBuffer::make_nv12(1920, 1080, 1920);
  std::fill_n(good->mutable_plane(0), 1920 * 1080, 16);
  std::fill_n(good->mutable_plane(1), 1920 * 540, 128);
  // The same good buffer is offered as audio first and as screen later. Only the type differs, so
  // the type alone decides. The refusals come first because they are proved by a slot that is
  // still empty.
  handler(sample(good), sck::OutputType::audio);
  EXPECT_FALSE(slot_->get()) << "only screen samples carry frames";
  // A sample that carries only a status has no image to lock or copy.
  handler(standin::cm::SampleBuffer::make_status_only({}), sck::OutputType::screen);
  EXPECT_FALSE(slot_->get());
  handler(sample(good), sck::OutputType::screen);
  ASSERT_TRUE(slot_->get());
  // Luma 16 and chroma 128 were filled in by hand, so the packed result must equal the black frame
  // byte for byte, which also checks the order of the planes.
  EXPECT_EQ(*slot_->get(), capture::nv12::black(1920, 1080));
  EXPECT_EQ(good->unlock_base_address(cv::kLockReadOnly), cv::kReturnInvalidArgument) << "left locked";
}

TEST_F(CaptureVideo, TheFrameHandlerNeverWaitsForAPacerStuckInAWrite) {
  // Closing the read end below makes the pacer's write fail; without this the signal would end the
  // whole test process.
  util::ignore_sigpipe();
  constexpr std::uint32_t w = 1280, h = 720;  // one frame is far larger than the pipe
  auto video = start(Target::display(7), w, h);
  ASSERT_TRUE(video.ok());
  // A first frame is in the slot before the pacer starts. Whether the pacer writes this one or
  // black, its 1,382,400 bytes fill the pipe and block it.
  machine::deliver_video_frames(1);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  util::UniqueFd read_end(fds[0]);
  util::ManualThreadClock time;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto late = std::make_shared<std::atomic<std::uint64_t>>(0);
  test_support::BoundedThread pacer(
      [&, start = time.now(), write_end = util::UniqueFd(fds[1])]() mutable {
        // The thread uses the clock and other locals by reference, so it has to be joined before
        // the test returns.
        capture::run_pacer(std::move(write_end), slot_, w, h, 30u, start, stop, late, time);
      },
      "the pacer thread");
  // Nobody reads: the pacer stays inside its first write while the machine delivers (and waits for) more frames.
  EXPECT_EQ(machine::deliver_video_frames(3), 3u);
  // Frames 1 to 3 arrived during the blocked write and the newest is in the slot, so the pacer
  // holds no lock on the slot while it writes.
  EXPECT_EQ(slot_frame_number(w, h), 3u);
  // The flag alone can't wake a blocked write, and closing the reader is what makes it fail.
  // Setting the flag first means the pacer already finds it set when the write returns.
  stop->store(true);
  read_end.reset();
  pacer.join_within(std::chrono::seconds(30));  // its write fails once the reader is gone
}

TEST_F(CaptureVideo, UserStoppedSharingGivesAStopWithoutTextOtherErrorsTheirText) {
  auto video = start(Target::display(7));
  ASSERT_TRUE(video.ok());
  machine::stop_streams_with_error({sck::kStreamErrorDomain, sck::stream_error::kUserStopped, "The user stopped"});
  // The delegate runs on its own thread; wait (bounded) for its message.
  std::optional<Stop> got;
  // Receiving removes the message from the channel, so the condition stores it as it polls; a
  // second receive afterwards would find nothing.
  test_support::poll_until([&] { return (got = stop_rx_.try_recv()).has_value(); });
  ASSERT_TRUE(got);
  // An empty stop stands for the user's own choice, which is not reported as an error with text.
  EXPECT_EQ(*got, Stop{});

  EXPECT_EQ(capture::video::stop_message({sck::kStreamErrorDomain, -3821, "The display went to sleep"}),
            Stop{"The display went to sleep"});
  EXPECT_EQ(capture::video::stop_message({"NSOSStatusErrorDomain", -3817, "Other domain"}), Stop{"Other domain"})
      << "only the capture framework's own -3817 means the user stopped";
  // Without a description the message is built from the domain and the code, so a real error never
  // looks like the textless stop of the user.
  EXPECT_EQ(capture::video::stop_message({sck::kStreamErrorDomain, -3802, ""}),
            Stop{std::string(sck::kStreamErrorDomain) + " error -3802"});
}

TEST_F(CaptureVideo, AStreamErrorAfterTheReceiverIsGoneIsDiscarded) {
  auto video = start(Target::display(7));
  ASSERT_TRUE(video.ok());
  // The receiver is closed before the error, so the stop message has no taker. The failed send
  // must neither crash the delegate nor keep the stream running.
  stop_rx_.close();
  machine::stop_streams_with_error({sck::kStreamErrorDomain, -3821, "gone"});
  EXPECT_TRUE(machine::running_streams().empty());
}

}  // namespace
