// The capture side of the layer: content, filters, configuration, streams and their threads.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "standin/cg.h"
#include "support.h"
#include "standin/synth.h"
#include "test_support/bounded_thread.h"
#include "test_support/poll.h"

namespace standin {
namespace {

using namespace standin::testing;

// The shared starting scene. Tests rely on its order: display 7 comes first, window 42 is the
// first window and belongs to process 501, and process 502 is the second application. Window 43 is
// off screen, and window 44 is part of the desktop and has no owner.
machine::Scenario desk() {
  auto s = manual_scenario();
  s.displays = {{7, 1920, 1080, false}, {9, 1512, 982, true}};
  s.apps = {{"com.example.editor", "Editor", 501}, {"com.example.player", "Player", 502}};
  s.windows = {
      {42, "Notes", {0, 0, 800, 600}, 0, true, false, 501},
      {43, "Hidden", {0, 0, 800, 600}, 0, false, false, 502},
      {44, "Desktop", {0, 0, 1920, 1080}, -2147483624, true, true, std::nullopt},
  };
  return s;
}

// Keeps what a stream sends and the threads it came on. The handlers hold a pointer to this
// object, so it has to outlive the stream; the tests declare it first, which destroys it last.
// Holding the sample references keeps their images available after delivery.
struct Recorder {
  std::mutex m;
  std::vector<cm::SampleBufferRef> samples;
  std::set<std::thread::id> threads;
  std::vector<Error> errors;
  std::set<std::thread::id> error_threads;

  sck::OutputHandler output() {
    return [this](const cm::SampleBufferRef& s, sck::OutputType) {
      std::lock_guard lock(m);
      samples.push_back(s);
      threads.insert(std::this_thread::get_id());
    };
  }
  sck::StopHandler stopped() {
    return [this](const Error& e) {
      std::lock_guard lock(m);
      errors.push_back(e);
      error_threads.insert(std::this_thread::get_id());
    };
  }
};

// The pixel format has to be set: a stream with the default configuration is refused at start. The
// interval allows up to 60 frames a second.
sck::StreamConfiguration video_config(std::uint32_t w, std::uint32_t h) {
  sck::StreamConfiguration c;
  EXPECT_FALSE(c.set_width(w));
  EXPECT_FALSE(c.set_height(h));
  EXPECT_FALSE(c.set_pixel_format(cv::kPixelFormat420YpCbCr8BiPlanarVideoRange));
  EXPECT_FALSE(c.set_minimum_frame_interval(cm::make_time(1, 60)));
  return c;
}

// Gives a stream of the first display with its screen output attached, not yet started, so that a
// test can check the start itself. A scenario must be loaded beforehand. The checks are EXPECT
// because gtest's fatal assertions need a function returning void.
std::shared_ptr<sck::Stream> display_stream(Recorder& r, std::uint32_t w = 64, std::uint32_t h = 36) {
  auto content = testing::content();
  EXPECT_TRUE(content.ok());
  auto filter = sck::ContentFilter::display_excluding_windows(content.value().displays.at(0), {});
  auto stream = sck::Stream::create(filter, video_config(w, h), r.stopped());
  EXPECT_TRUE(stream.ok());
  EXPECT_FALSE(stream.value()->add_output(sck::OutputType::screen, r.output()));
  return stream.value();
}

// Reads the whole scene first, then asks again with both window options on.
TEST(Content, ListsTheScenarioInOrderAndHonoursTheWindowOptions) {
  machine::load(desk());
  auto all = content();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all.value().displays.size(), 2u);
  EXPECT_EQ(all.value().displays[0].display_id, 7u);
  EXPECT_EQ(all.value().displays[1].width, 1512);
  ASSERT_EQ(all.value().windows.size(), 3u);
  ASSERT_TRUE(all.value().windows[0].owning_application);
  // The owner is found through the window's process id, 501.
  EXPECT_EQ(all.value().windows[0].owning_application->application_name, "Editor");
  EXPECT_FALSE(all.value().windows[2].owning_application);
  EXPECT_EQ(all.value().applications.size(), 2u);

  auto on_screen = content(true, true);
  ASSERT_TRUE(on_screen.ok());
  // The off-screen window 43 and the desktop window 44 both drop out, leaving one.
  ASSERT_EQ(on_screen.value().windows.size(), 1u);
  EXPECT_EQ(on_screen.value().windows[0].window_id, 42u);

  EXPECT_TRUE(cg::display_is_builtin(9));
  EXPECT_FALSE(cg::display_is_builtin(7));
  // An unknown display id answers false and is not an error.
  EXPECT_FALSE(cg::display_is_builtin(12345));
}

TEST(Content, InjectedFailuresCountDownAndMissingPermissionAlwaysFails) {
  auto s = desk();
  // Each failed listing uses up one of the two, so the third call succeeds. The missing permission
  // further down has no such count.
  s.faults.content_failures = 2;
  machine::load(s);
  EXPECT_FALSE(content().ok());
  EXPECT_FALSE(content().ok());
  EXPECT_TRUE(content().ok());

  machine::edit([](auto& sc) { sc.permissions.screen = false; });
  // Empties the journal so that the count below covers only the calls made after this point.
  machine::clear_journal();
  auto refused = content();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().domain, sck::kStreamErrorDomain);
  EXPECT_EQ(refused.error().code, sck::stream_error::kUserDeclined);
  EXPECT_FALSE(cg::preflight_screen_capture_access());
  EXPECT_FALSE(cg::request_screen_capture_access());
  // Asking for access is recorded, while the refused listing and the preflight check leave no
  // entry.
  ASSERT_EQ(machine::journal().size(), 1u);
  EXPECT_EQ(machine::journal()[0].what, "screen_capture_request");
}

TEST(Configuration, ARefusedSetterReturnsAnErrorAndKeepsTheOldValue) {
  auto s = desk();
  // Setters are refused by name, so the audio setter below still works.
  s.faults.refused_setters = {"captures_microphone"};
  machine::load(s);
  sck::StreamConfiguration c;
  auto e = c.set_captures_microphone(true);
  ASSERT_TRUE(e);
  EXPECT_NE(e->description.find("captures_microphone"), std::string::npos);
  EXPECT_FALSE(c.captures_microphone());
  EXPECT_FALSE(c.set_captures_audio(true));
  EXPECT_TRUE(c.captures_audio());
}

// Follows one image the way a consumer would: lock it, copy rows by stride, decode the frame
// number, unlock.
TEST(Stream, DeliversPaddedNv12FramesAtTheConfiguredSizeOnItsScreenThread) {
  machine::load(desk());
  Recorder r;
  auto stream = display_stream(r, 100, 50);
  ASSERT_FALSE(start(*stream));
  EXPECT_EQ(machine::deliver_video_frames(3), 3u);
  ASSERT_EQ(r.samples.size(), 3u);
  // All three samples came on a single thread, and the next check shows it is not the test's own.
  EXPECT_EQ(r.threads.size(), 1u);
  EXPECT_EQ(r.threads.count(std::this_thread::get_id()), 0u);

  auto image = r.samples[2]->image_buffer();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixel_format(), cv::kPixelFormat420YpCbCr8BiPlanarVideoRange);
  EXPECT_EQ(image->width(), 100u);
  EXPECT_EQ(image->height(), 50u);
  EXPECT_EQ(image->base_address_of_plane(0), nullptr) << "planes are only reachable while locked";
  ASSERT_EQ(image->lock_base_address(cv::kLockReadOnly), cv::kReturnSuccess);
  const std::size_t stride = image->bytes_per_row_of_plane(0);
  // The row is longer than the picture: padded_row turns 100 into 192.
  EXPECT_GT(stride, 100u);
  EXPECT_EQ(image->bytes_per_row_of_plane(1), stride);
  // Chroma is stored at half height, so 50 rows become 25.
  EXPECT_EQ(image->height_of_plane(1), 25u);
  const std::uint8_t* y = image->base_address_of_plane(0);
  ASSERT_NE(image->base_address_of_plane(1), nullptr);
  std::vector<std::uint8_t> packed;
  for (std::size_t row = 0; row < 50; ++row) {
    // Luma stays in video range: the gradient starts at 16, and the bar and the lit blocks reach
    // 235.
    for (std::size_t c = 0; c < 100; ++c) EXPECT_TRUE(y[row * stride + c] >= 16 && y[row * stride + c] <= 235);
    // The first byte after the visible row is padding; code that took the stride for the width
    // would show it as picture.
    EXPECT_EQ(y[row * stride + 100], synth::kPadding);
    // Removes the padding, because read_frame_number steps from row to row by the width alone.
    packed.insert(packed.end(), y + row * stride, y + row * stride + 100);
  }
  // Frames are numbered from zero, so the third one carries 2.
  EXPECT_EQ(synth::read_frame_number(packed.data(), 100, 50), 2u);
  EXPECT_EQ(image->unlock_base_address(cv::kLockReadOnly), cv::kReturnSuccess);
}

// Faults are taken in list order, one for each frame, and the fifth frame is normal again.
TEST(Stream, FrameFaultsShapeTheNextFrames) {
  auto s = desk();
  s.faults.frame_faults = {machine::FrameFault::no_image, machine::FrameFault::lock_fails,
                           machine::FrameFault::wrong_size, machine::FrameFault::missing_plane};
  machine::load(s);
  Recorder r;
  auto stream = display_stream(r, 64, 36);
  ASSERT_FALSE(start(*stream));
  machine::deliver_video_frames(5);
  ASSERT_EQ(r.samples.size(), 5u);
  EXPECT_FALSE(r.samples[0]->image_buffer());
  // Here an image is present but cannot be locked, unlike the first sample, which has no image at
  // all.
  EXPECT_EQ(r.samples[1]->image_buffer()->lock_base_address(cv::kLockReadOnly), cv::kReturnError);
  // The wrong size is 8 rows more than the 36 configured.
  EXPECT_EQ(r.samples[2]->image_buffer()->height(), 44u);
  auto missing = r.samples[3]->image_buffer();
  // Locking succeeds although the chroma plane is missing, so a successful lock does not prove
  // that both planes can be read.
  ASSERT_EQ(missing->lock_base_address(cv::kLockReadOnly), cv::kReturnSuccess);
  EXPECT_NE(missing->base_address_of_plane(0), nullptr);
  EXPECT_EQ(missing->base_address_of_plane(1), nullptr);
  EXPECT_EQ(r.samples[4]->image_buffer()->height(), 36u);
}

TEST(Stream, StopWithErrorReachesTheDelegateOnItsOwnThreadAndEndsDeliveries) {
  machine::load(desk());
  Recorder r;
  auto stream = display_stream(r);
  ASSERT_FALSE(start(*stream));
  // This frame records the screen thread's id; without it the comparison below would dereference
  // the begin of an empty set.
  machine::deliver_video_frames(1);
  machine::stop_streams_with_error(Error{sck::kStreamErrorDomain, sck::stream_error::kUserStopped, "stopped"});
  // Read straight after the stop call, which therefore has to return only once the delegate has
  // been told.
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].code, -3817);
  EXPECT_EQ(r.error_threads.size(), 1u);
  // The error came on a different thread from the one that delivered the frame.
  EXPECT_EQ(r.error_threads.count(*r.threads.begin()), 0u);
  // A stopped stream takes no frames, so the count is zero even though two were requested.
  EXPECT_EQ(machine::deliver_video_frames(2), 0u);
  EXPECT_TRUE(machine::running_streams().empty());
}

TEST(Stream, StartFailsOnFaultOnAGoneSourceAndWhenAlreadyRunning) {
  auto s = desk();
  s.faults.start_failures = 1;
  machine::load(s);
  Recorder r;
  auto stream = display_stream(r);
  auto first = start(*stream);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->code, sck::stream_error::kFailedToStart);
  // A failed start leaves the stream stopped, so the same object can be started again; a further
  // start while it runs is refused.
  EXPECT_FALSE(start(*stream));
  auto again = start(*stream);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, sck::stream_error::kAttemptToStartStreamState);

  auto content = testing::content().value();
  // The default configuration does not ask for the supported pixel format. Creation does not look
  // at that; the start does.
  auto bgra = sck::Stream::create(sck::ContentFilter::display_excluding_windows(content.displays[0], {}), {}, nullptr);
  ASSERT_FALSE(bgra.value()->add_output(sck::OutputType::screen, r.output()));
  auto unsupported = start(*bgra.value());
  ASSERT_TRUE(unsupported) << "frames come only as '420v'";
  EXPECT_EQ(unsupported->code, sck::stream_error::kInvalidParameter);

  // The content was listed before this edit, so its first window, 42, no longer exists when the
  // filter is used. Creation still succeeds and only the start reports the problem.
  machine::edit([](auto& sc) { sc.windows.erase(sc.windows.begin()); });
  auto gone = sck::Stream::create(sck::ContentFilter::desktop_independent_window(content.windows[0]),
                                  video_config(32, 32), nullptr);
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(start(*gone.value()));
}

// The window goes away in the middle of a capture. The stream keeps sending samples, but they
// carry no image, so a consumer has to check for one each time.
TEST(Stream, AClosedWindowYieldsStatusOnlySamples) {
  machine::load(desk());
  auto content = testing::content().value();
  Recorder r;
  auto stream = sck::Stream::create(sck::ContentFilter::desktop_independent_window(content.windows[0]),
                                    video_config(32, 32), r.stopped())
                    .value();
  ASSERT_FALSE(stream->add_output(sck::OutputType::screen, r.output()));
  ASSERT_FALSE(start(*stream));
  machine::deliver_video_frames(1);
  machine::edit([](auto& sc) { std::erase_if(sc.windows, [](auto& w) { return w.id == 42; }); });
  machine::deliver_video_frames(1);
  // Both rounds delivered a sample; only the first has a picture.
  ASSERT_EQ(r.samples.size(), 2u);
  EXPECT_TRUE(r.samples[0]->image_buffer());
  EXPECT_FALSE(r.samples[1]->image_buffer());
}

TEST(Stream, FilterUpdatesApplyOrFailAsScripted) {
  auto s = desk();
  s.faults.filter_update_failures = 1;
  machine::load(s);
  Recorder r;
  auto stream = display_stream(r);
  ASSERT_FALSE(start(*stream));
  auto content = testing::content().value();
  auto filter = sck::ContentFilter::display_excluding_applications(content.displays[0], {content.applications[1]}, {});
  // The first update meets the scripted failure and returns an error; the same update then
  // succeeds.
  EXPECT_TRUE(wait_for<MaybeError>([&](auto done) { stream->update_content_filter(filter, done); }));
  EXPECT_FALSE(wait_for<MaybeError>([&](auto done) { stream->update_content_filter(filter, done); }));
  auto running = machine::running_streams();
  ASSERT_EQ(running.size(), 1u);
  // Only the update that was applied is counted, not the failed attempt.
  EXPECT_EQ(running[0].filter_updates, 1u);
  ASSERT_EQ(running[0].filter.excluded_applications().size(), 1u);
  // The running stream now shows the second application, process 502, as excluded.
  EXPECT_EQ(running[0].filter.excluded_applications()[0].process_id, 502);
}

TEST(Stream, RefusedOutputAndCreationFaults) {
  auto s = desk();
  s.faults.refused_outputs = {sck::OutputType::microphone};
  s.faults.create_failures = 1;
  machine::load(s);
  auto content = testing::content().value();
  auto filter = sck::ContentFilter::display_excluding_windows(content.displays[0], {});
  // Uses up the single creation failure, so the identical call below succeeds.
  EXPECT_FALSE(sck::Stream::create(filter, {}, nullptr).ok());
  auto stream = sck::Stream::create(filter, {}, nullptr);
  ASSERT_TRUE(stream.ok());
  // Refusal goes by output type: the microphone is turned down and audio is accepted on the same
  // stream.
  EXPECT_TRUE(stream.value()->add_output(sck::OutputType::microphone, [](auto&, auto) {}));
  EXPECT_FALSE(stream.value()->add_output(sck::OutputType::audio, [](auto&, auto) {}));
}

TEST(Stream, HeldAnswersComeOnlyWhenReleased) {
  machine::load(desk());
  Recorder r;
  auto stream = display_stream(r);
  ASSERT_FALSE(start(*stream));
  // Set only now, because holding answers earlier would have caught the content listing and the
  // start above.
  machine::edit([](machine::Scenario& s) {
    s.faults.held_stop_answers = 1;
    s.faults.held_content_answers = 1;
  });
  // Shared with the answers, which may come after a failed test has ended.
  auto stopped = std::make_shared<std::promise<MaybeError>>();
  auto listed = std::make_shared<std::promise<bool>>();
  stream->stop_capture([stopped](MaybeError e) { stopped->set_value(std::move(e)); });
  sck::get_shareable_content(false, false, [listed](auto c, MaybeError) { listed->set_value(c.has_value()); });
  EXPECT_TRUE(machine::running_streams().empty()) << "the stop's work is done at once, only its answer waits";
  const auto held = machine::held_answers();
  // Held answers are listed in the order of their requests, the stop before the listing.
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].what, "stop_capture");
  EXPECT_EQ(held[1].what, "content");
  auto stop_answer = stopped->get_future();
  auto list_answer = listed->get_future();
  // A wait of zero only looks, and a timeout shows that the answer has not been given yet.
  EXPECT_EQ(stop_answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  machine::release_held_answers();
  EXPECT_TRUE(machine::held_answers().empty());
  // Waiting with a limit before get matters: get alone would block for good if the answer never
  // came.
  ASSERT_EQ(stop_answer.wait_for(test_support::kPatience), std::future_status::ready);
  EXPECT_FALSE(stop_answer.get());
  ASSERT_EQ(list_answer.wait_for(test_support::kPatience), std::future_status::ready);
  EXPECT_TRUE(list_answer.get());
  EXPECT_TRUE(testing::content().ok()) << "the next answers are not held";
}

TEST(Stream, AnAnswerWithoutAThreadThrows) {
  auto s = desk();
  // Answers come on a thread of their own. When that thread cannot be started the error is thrown
  // to the caller, as no handler could report it. The one failure is then used up, and the next
  // listing works.
  s.faults.answer_thread_failures = 1;
  machine::load(s);
  EXPECT_THROW(testing::content(), std::system_error);
  EXPECT_TRUE(testing::content().ok());
}

TEST(Stream, DroppingTheLastReferenceFromItsOwnHandlerIsSafe) {
  machine::load(desk());
  Recorder r;
  auto stream = display_stream(r);
  ASSERT_FALSE(start(*stream));
  // After stream.reset() below, this is the test's last reference, and the added handler drops it
  // from the delivery thread. The stream may then be destroyed while one of its own handlers is
  // still running, where waiting for that handler to finish would never end.
  std::shared_ptr<sck::Stream> held = stream;
  // Atomic because the handler sets it on another thread.
  std::atomic<bool> dropped{false};
  ASSERT_FALSE(stream->add_output(sck::OutputType::screen, [&](auto&, auto) {
    held.reset();
    dropped = true;
  }));
  stream.reset();
  machine::deliver_video_frames(1);
  EXPECT_TRUE(dropped);
  // Once dropped, the stream is no longer among the running ones, although nobody called
  // stop_capture.
  EXPECT_TRUE(machine::running_streams().empty());
}

TEST(Stream, RealtimeDeliveryPacesFramesByItself) {
  auto s = desk();
  // Frames now come from the stream's pump, so the test makes no deliver call and only waits.
  s.delivery = machine::Delivery::realtime;
  machine::load(s);
  Recorder r;
  auto stream = display_stream(r);
  ASSERT_FALSE(start(*stream));
  test_support::poll_until(
      [&] {
        // The pump keeps adding samples during the wait, so even reading the size needs the lock.
        std::lock_guard lock(r.m);
        return r.samples.size() >= 3;
      },
      test_support::kPatience, std::chrono::milliseconds(5));
  EXPECT_FALSE(wait_for<MaybeError>([&](auto done) { stream->stop_capture(done); }));
  std::lock_guard lock(r.m);
  EXPECT_GE(r.samples.size(), 3u);
}


// The machine stopping a capture with an error (a timeline's stop_streams) while the application stops it too: both
// stops return, the stream's pump ends, and exactly one of them is the stop that counts (the delegate hears the
// error, or stop_capture answers without one).
TEST(Stream, TheMachineAndTheApplicationStoppingOneStreamAtOnceBothReturn) {
  auto s = desk();
  s.delivery = machine::Delivery::realtime;
  machine::load(s);
  const Error stopped{sck::kStreamErrorDomain, sck::stream_error::kUserStopped, "stopped"};
  // Whether the two stops really overlap is up to the scheduler, so the race is run many times,
  // each round with a fresh recorder and stream.
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    Recorder r;
    auto stream = display_stream(r);
    ASSERT_FALSE(start(*stream));
    // Both sides leave the gate together, so their stops overlap as closely as two threads can make them.
    std::atomic<int> at_gate{0};
    auto gate = [&] {
      at_gate.fetch_add(1);
      // Spins instead of sleeping, so neither side is held back by a slow wake-up.
      while (at_gate.load() < 2) {
      }
    };
    // An exception leaving a thread's function could end the whole program, so each side stores
    // its text here for the test thread to check.
    std::string machine_threw, application_threw;
    // Two layers: an empty outer optional means that no answer arrived, an empty inner one that
    // the stop succeeded.
    std::optional<MaybeError> answer;
    test_support::BoundedThread machine_side(
        [&] {
          gate();
          try {
            machine::stop_streams_with_error(stopped);
          } catch (const std::exception& e) {
            machine_threw = e.what();
          }
        },
        "the machine's stop");
    test_support::BoundedThread application_side(
        [&] {
          gate();
          try {
            answer = wait_for<MaybeError>([&](auto done) { stream->stop_capture(done); });
          } catch (const std::exception& e) {
            application_threw = e.what();
          }
        },
        "the application's stop");
    // Both threads have to be joined before their results are read, since the strings and the
    // answer have no lock of their own.
    machine_side.join_within(test_support::kPatience);
    application_side.join_within(test_support::kPatience);
    ASSERT_EQ(machine_threw, "");
    ASSERT_EQ(application_threw, "");
    ASSERT_TRUE(answer);
    std::lock_guard lock(r.m);
    // If stop_capture reports an error, the machine's stop came first and the delegate heard
    // exactly one error. If it reports none, the application's stop came first and the delegate
    // heard nothing.
    ASSERT_EQ(r.errors.size(), *answer ? 1u : 0u);
    if (*answer) {
      // The side that comes second is told that the stream was already stopped.
      EXPECT_EQ((*answer)->code, sck::stream_error::kAttemptToStopStreamState);
    }
    // Whoever won, no stream is left running, so the next round starts from the same state.
    EXPECT_TRUE(machine::running_streams().empty());
  }
}

}  // namespace
}  // namespace standin
