// System audio capture against the scripted machine: the excluded application's tone leaves the mixed output and
// follows live changes of the list, the follower's timing and warnings, the microphone, stops and Core Audio.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <thread>

#include "mac/audio/coreaudio.h"
#include "mac/audio/follower.h"
#include "mac/audio/sck.h"
#include "standin/machine.h"
#include "test_support/poll.h"

namespace {

namespace machine = standin::machine;
namespace fw = standin::sck;
using namespace std::chrono_literals;
using audio::exclusions::List;
using audio::exclusions::Warnings;

// Drives a whole audio capture from stream start to the mixed samples and compares what is heard
// with what was excluded. A test starts the capture with a list, sends a new list through the
// watch channel, then steps a manual clock so that the follower thread fetches the content and
// updates the stream's filter. Sound is delivered on request, mixed, and measured tone by tone.
// The fixture ends the capture before it reloads the scripted machine, and the clock may move on
// only once the follower sleeps on it.
constexpr double kToneA = 600, kToneB = 1500;
// Must equal the published text exactly, since the warning tests compare whole lists of strings.
const std::string kGhostWarning =
    "com.ghost plays sound but macOS does not list it as an app; its audio stays in the stream";

/// One display, two applications each playing its own tone, delivery only when a test asks.
machine::Scenario two_apps() {
  machine::Scenario s = machine::default_scenario();
  s.delivery = machine::Delivery::manual;
  s.apps = {{"com.a", "A", 501}, {"com.b", "B", 502}};
  s.sound = {{"com.a", 501, true, kToneA, {}, 0}, {"com.b", 502, true, kToneB, {}, 0}};
  return s;
}

// Amplitude of the `hz` component of `x` (sampled at 48 kHz), by the Goertzel recurrence.
double tone_level(const std::vector<float>& x, double hz) {
  // A sine of amplitude A over N samples gives a magnitude near A * N / 2, so the factor 2 / N
  // below returns A itself. Leakage stays low when the samples hold whole cycles: the 3840 from
  // `mixed_left` hold 48 cycles of 600 Hz and 120 of 1500 Hz, so neither tone shows up in the
  // other's level. `x` must not be empty, or the division gives NaN.
  const double w = 2 * M_PI * hz / 48000, k = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (const float v : x) {
    const double s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Rounding can leave a tiny negative power when the tone is absent; the clamp below keeps the
  // square root from turning that into NaN.
  const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
  return 2 * std::sqrt(std::max(0.0, power)) / double(x.size());
}

// Process ids in the filter of the one running stream. With no stream, or with several, it returns
// {-1}, so that a missing stream can't pass for an empty exclusion set.
std::vector<std::int32_t> excluded_pids() {
  const auto streams = machine::running_streams();
  if (streams.size() != 1) return {-1};
  std::vector<std::int32_t> pids;
  for (const auto& app : streams[0].filter.excluded_applications()) pids.push_back(app.process_id);
  return pids;
}

class AudioCapture : public ::testing::Test {
 protected:
  void SetUp() override { machine::load(two_apps()); }
  // Ends the capture first, so that its follower is not left working on a machine that has been
  // reloaded for the next test.
  void TearDown() override {
    end();
    machine::load(machine::default_scenario());
  }

  // Starts a capture and keeps the sending side of the list in `exclusions_`, through which a test
  // changes the list later. A failed ASSERT here leaves only this helper, not the test that called
  // it.
  void start(List excluded, bool microphone = false, std::optional<std::string> initial = std::nullopt) {
    auto [tx, rx] = runtime::watch<List>(std::move(excluded));
    exclusions_ = std::move(tx);
    auto started = audio::sck::start(std::move(rx), microphone, std::move(initial), stop_tx_, clock_);
    ASSERT_TRUE(started.ok()) << started.error();
    started_ = std::move(started).value();
    audio_.emplace(*started_);
  }

  // Lets the follower thread run `n` ticks, each completed before the next begins.
  void ticks(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      // The clock may advance only after the follower has gone to sleep; otherwise its sleep would
      // begin at the later time and the tick would be lost. From `sleeps_` = 0, one tick waits for
      // sleep 1, advances, and then waits for sleep 2, which shows that the work of the tick is
      // done.
      ASSERT_TRUE(clock_->wait_for_sleeps(sleeps_ + 1));
      clock_->advance(audio::exclusions::kTick);
      ++sleeps_;
    }
    ASSERT_TRUE(clock_->wait_for_sleeps(sleeps_ + 1));
  }

  // Drops the capture and waits (within a generous limit) for the follower thread to end: it drops the warnings
  // sender. Each pass lets a tick pass, so that a follower asleep on the clock wakes and sees the end.
  void end() {
    // Nothing to end when no capture was started or a test has already ended it, so TearDown can
    // call this in either case.
    if (!started_) return;
    audio_.reset();
    EXPECT_TRUE(test_support::poll_until(
        [&] {
          if (started_->warnings.is_closed()) return true;
          clock_->advance(audio::exclusions::kTick);
          return false;
        },
        test_support::kPatience, 1ms));
    // Released last, because the poll above watches the warnings receiver that lives in it.
    started_.reset();
  }

  // The left channel of 80 ms of freshly captured system audio, as the mixer produces it.
  std::vector<float> mixed_left() {
    const auto& system = started_->queues.at(0);
    {
      std::lock_guard lock(system->mutex);
      system->samples.clear();
    }
    machine::deliver_audio_chunks(4);  // 4 x 1024 frames
    audio::mixer::Mixer mixer({system});
    std::vector<float> left;
    for (int b = 0; b < 8; ++b) {
      const auto block = mixer.next_block();
      // Blocks are interleaved stereo, so even indexes hold the left channel.
      for (std::size_t i = 0; i < block.size(); i += 2) left.push_back(block[i]);
    }
    return left;
  }

  // Counts fetches indirectly: a test plants a number of failures, and the drop in what is left
  // tells how many fetches were made.
  int content_fetches_left() { return machine::snapshot().faults.content_failures; }

  std::shared_ptr<util::ManualThreadClock> clock_ = std::make_shared<util::ManualThreadClock>();
  // Sleeps of the follower that `ticks` has already advanced past; the next one to wait for is
  // this plus one.
  std::size_t sleeps_ = 0;
  runtime::WatchSender<List> exclusions_;
  std::pair<capture::video::StopSender, runtime::Receiver<capture::video::Stop>> stops_ =
      runtime::unbounded<capture::video::Stop>();
  capture::video::StopSender& stop_tx_ = stops_.first;
  std::optional<audio::sck::Started> started_;
  // Declared last and so destroyed first: the capture goes before the stop channel and the clock
  // that it was started with.
  std::optional<audio::sck::Audio> audio_;
};

TEST_F(AudioCapture, ExcludedAppLosesItsToneAndFollowsALiveChange) {
  start({"com.a"});
  // 501 is the process of com.a in `two_apps`.
  EXPECT_EQ(excluded_pids(), std::vector<std::int32_t>{501});
  auto left = mixed_left();
  EXPECT_LT(tone_level(left, kToneA), 0.005);
  EXPECT_NEAR(tone_level(left, kToneB), 0.1, 0.02);

  exclusions_.send({"com.b"});
  ticks(1);  // a change takes effect on the next tick, without restarting the stream
  EXPECT_EQ(excluded_pids(), std::vector<std::int32_t>{502});
  // One update on a stream that is still running shows that the filter was changed in place.
  EXPECT_EQ(machine::running_streams().at(0).filter_updates, 1u);
  left = mixed_left();
  EXPECT_NEAR(tone_level(left, kToneA), 0.1, 0.02);
  EXPECT_LT(tone_level(left, kToneB), 0.005);

  // An empty list is a change too: the filter has to be updated once more, or com.b would stay
  // silent.
  exclusions_.send({});
  ticks(1);
  left = mixed_left();
  EXPECT_NEAR(tone_level(left, kToneA), 0.1, 0.02);
  EXPECT_NEAR(tone_level(left, kToneB), 0.1, 0.02);
}

TEST_F(AudioCapture, StreamSettingsAndOutputs) {
  start({});
  const auto streams = machine::running_streams();
  ASSERT_EQ(streams.size(), 1u);
  const auto& c = streams[0].config;
  // Only sound is wanted, so the picture is kept at 2 x 2 pixels and a minimum frame interval of
  // 1/1, one frame a second at most.
  EXPECT_EQ(std::make_tuple(c.width(), c.height(), c.captures_audio(), c.sample_rate(), c.channel_count()),
            std::make_tuple(2u, 2u, true, 48000, 2));
  EXPECT_EQ(std::make_pair(c.minimum_frame_interval().value, c.minimum_frame_interval().timescale),
            std::make_pair(std::int64_t{1}, 1));
  EXPECT_TRUE(c.excludes_current_process_audio());
  EXPECT_FALSE(c.captures_microphone());
  EXPECT_EQ(streams[0].outputs, std::vector<fw::OutputType>{fw::OutputType::audio});
  EXPECT_EQ(started_->queues.size(), 1u);
  EXPECT_EQ(*started_->warnings.borrow(), Warnings{});
}

TEST_F(AudioCapture, FollowerActsOnAChangeOrEveryEighthTick) {
  start({});
  // Planted after the start, which fetches the content as well and would fail on it.
  machine::edit([](auto& s) { s.faults.content_failures = 100; });  // each fetch uses one up
  ticks(8);
  EXPECT_EQ(content_fetches_left(), 100) << "nothing excluded: no fetch even on the 8th tick";

  // The change makes tick 9 fetch although it is no multiple of eight. That fetch fails, and the
  // follower does not retry on the next tick but waits for tick 16.
  exclusions_.send({"com.a"});
  ticks(1);  // tick 9
  EXPECT_EQ(content_fetches_left(), 99);
  ticks(6);  // ticks 10 to 15
  EXPECT_EQ(content_fetches_left(), 99);
  ticks(1);  // tick 16
  EXPECT_EQ(content_fetches_left(), 98);
  machine::edit([](auto& s) { s.faults.content_failures = 0; });
  ticks(8);  // tick 24 fetches and applies the list
  EXPECT_EQ(excluded_pids(), std::vector<std::int32_t>{501});
}

TEST_F(AudioCapture, FollowerPicksUpAnExcludedAppThatStartsAndRetriesAFailedUpdate) {
  start({"com.c"});
  EXPECT_TRUE(excluded_pids().empty());
  machine::edit([](auto& s) {
    s.apps.push_back({"com.c", "C", 503});
    // The eighth tick finds process 503 and offers the new set, but this fault makes the stream
    // refuse it once.
    s.faults.filter_update_failures = 1;
  });
  ticks(8);
  EXPECT_TRUE(excluded_pids().empty()) << "the update failed";
  // Sending the list again makes the follower act on the next tick instead of the 16th. The set
  // counts as not applied after the failure, so it is offered again; `filter_updates` then reads
  // 1, as the refused update is not counted.
  exclusions_.send({"com.c"});  // same list, same set: only the failure makes it apply again
  ticks(1);
  EXPECT_EQ(excluded_pids(), std::vector<std::int32_t>{503});
  EXPECT_EQ(machine::running_streams().at(0).filter_updates, 1u);
  exclusions_.send({"com.c"});
  ticks(1);
  EXPECT_EQ(machine::running_streams().at(0).filter_updates, 1u) << "unchanged set: no update";
}

TEST_F(AudioCapture, UnseparableWarningsFollowBaseWarnings) {
  // Sounds from process 900 but is missing from the applications, so a filter can't name it. The
  // later edits reach it through `sound.back()`, so it has to stay the last entry.
  machine::edit([](auto& s) { s.sound.push_back({"com.ghost", 900, true, 900, {}, 0}); });
  const std::string denied = "Microphone access denied: the stream goes without the microphone";
  start({"com.ghost", "com.a"}, false, denied);
  // `borrow` leaves the value unseen, while `borrow_and_update` below marks it seen, so that a
  // later `has_changed` reports only a newer publication.
  EXPECT_EQ(*started_->warnings.borrow(), Warnings{denied}) << "not at start";
  ticks(8);
  EXPECT_TRUE(started_->warnings.has_changed());
  EXPECT_EQ(*started_->warnings.borrow_and_update(), (Warnings{denied, kGhostWarning}));
  ticks(8);
  EXPECT_FALSE(started_->warnings.has_changed()) << "the same list wakes nobody";

  machine::edit([](auto& s) { s.sound.back().playing = false; });
  ticks(8);
  EXPECT_EQ(*started_->warnings.borrow_and_update(), Warnings{denied});

  // The ghost plays again, so a working fetch would bring its warning back. With the fetch
  // failing, the follower can't tell which apps are listed and keeps the last warnings.
  machine::edit([](auto& s) {
    s.sound.back().playing = true;
    s.faults.content_failures = 1;
  });
  ticks(8);
  EXPECT_FALSE(started_->warnings.has_changed()) << "no content: nothing published";
}

TEST_F(AudioCapture, MicrophoneIsConvertedTo48k) {
  start({}, true);
  ASSERT_EQ(started_->queues.size(), 2u);
  EXPECT_EQ(machine::running_streams().at(0).outputs,
            (std::vector<fw::OutputType>{fw::OutputType::audio, fw::OutputType::microphone}));
  machine::deliver_audio_chunks(2);  // 2 x 1024 frames at 44.1 kHz
  std::lock_guard lock(started_->queues[1]->mutex);
  // Samples are stereo pairs, hence the halving: 2048 frames at 44.1 kHz become about 2229 at 48
  // kHz, and the tolerance of 40 covers what the converter still holds back.
  EXPECT_NEAR(double(started_->queues[1]->samples.size() / 2), 2048 * 48000.0 / 44100.0, 40);
  const std::vector<float> mic(started_->queues[1]->samples.begin(), started_->queues[1]->samples.end());
  std::vector<float> left;
  for (std::size_t i = 0; i < mic.size(); i += 2) left.push_back(mic[i]);
  // The tolerance is wider than for system audio because about 2229 samples hold some 20.4 cycles
  // of 440 Hz, not a whole number.
  EXPECT_NEAR(tone_level(left, 440), 0.1, 0.03);
}

TEST_F(AudioCapture, MicrophoneFallbackWarning) {
  // The first open asks for the microphone and is refused; the second goes without it. The
  // refusal's own text ends up in the parentheses of the warning, after the warning given at
  // start.
  machine::edit([](auto& s) { s.faults.refused_outputs = {fw::OutputType::microphone}; });
  start({}, true, "first");
  EXPECT_EQ(started_->queues.size(), 1u);
  EXPECT_EQ(machine::running_streams().at(0).outputs, std::vector<fw::OutputType>{fw::OutputType::audio});
  EXPECT_EQ(*started_->warnings.borrow(),
            (Warnings{"first", "Microphone unavailable (The stream did not accept the microphone output): the stream "
                               "goes without it"}));
}

TEST_F(AudioCapture, StartFailures) {
  struct Case {
    const char* name;
    std::function<void(machine::Scenario&)> change;
    bool microphone;
    // Empty when the exact text is not compared; the error must still say something.
    std::string error;
  };
  // One start failure is enough without the microphone, as there is no second open. With it, the
  // fallback would succeed after one failure, so both opens need a failure of their own.
  const std::vector<Case> cases = {
      {"no display", [](auto& s) { s.displays.clear(); }, false, "no display"},
      {"content fails", [](auto& s) { s.faults.content_failures = 1; }, false, ""},
      {"start fails without the microphone", [](auto& s) { s.faults.start_failures = 1; }, false,
       "Failed to start the stream"},
      {"both opens fail", [](auto& s) { s.faults.start_failures = 2; }, true, "Failed to start the stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reloading clears the faults left by the previous case.
    machine::load(two_apps());
    machine::edit(c.change);
    auto [tx, rx] = runtime::watch<List>({});
    const auto started = audio::sck::start(std::move(rx), c.microphone, std::nullopt, stop_tx_, clock_);
    ASSERT_FALSE(started.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(started.error(), c.error);
    }
    EXPECT_FALSE(started.error().empty());
    EXPECT_TRUE(machine::running_streams().empty());
  }
}

TEST_F(AudioCapture, StreamErrorsBecomeStops) {
  start({});
  // A stop by the user is no fault and arrives without a text, while another stream error carries
  // its message behind "audio: ".
  machine::stop_streams_with_error({fw::kStreamErrorDomain, fw::stream_error::kUserStopped, "stopped"});
  EXPECT_EQ(stops_.second.try_recv(), capture::video::Stop{});
  end();
  machine::load(two_apps());
  start({});
  machine::stop_streams_with_error({"NSOSStatusErrorDomain", -3817, "lost the device"});
  EXPECT_EQ(stops_.second.try_recv(), capture::video::Stop{"audio: lost the device"});
}

TEST_F(AudioCapture, DroppingTheCaptureStopsItAndEndsTheFollower) {
  start({"com.a"});
  ASSERT_EQ(machine::running_streams().size(), 1u);
  end();
  EXPECT_TRUE(machine::running_streams().empty());
}

TEST(AudioCoreAudio, PlayingListsOtherProcessesWithIdentifiers) {
  machine::Scenario s = machine::default_scenario();
  const std::uint32_t piro = standin::ca::kProcessPropertyIsRunningOutput;
  const std::uint32_t ppid = standin::ca::kProcessPropertyPID;
  s.sound = {
      {"com.z", 10, true, 0, {}, 0},
      {"com.b", 11, true, 0, {}, 0},
      {"com.b", 12, true, 0, {}, 0},          // a second process of one app: listed once
      {"", 13, true, 0, {}, 0},               // no bundle identifier
      {"com.self", ::getpid(), true, 0, {}, 0},  // this program
      {"com.quiet", 14, false, 0, {}, 0},
      {"com.unknown", 15, true, 0, {piro}, 0},  // running state unreadable: left out
      {"com.nopid", 16, true, 0, {ppid}, 0},    // pid unreadable: kept
  };
  // The result is sorted and free of duplicates: com.z has the lowest pid here yet comes last. An
  // unreadable pid can't be matched with this program's own, so that process stays in.
  machine::load(s);
  EXPECT_EQ(audio::coreaudio::playing(), (std::vector<std::string>{"com.b", "com.nopid", "com.z"}));
  machine::edit([](auto& sc) { sc.faults.process_list_failures = 1; });
  EXPECT_TRUE(audio::coreaudio::playing().empty());
  // Object 100 is the first entry of `s.sound`. An unknown object gives no value rather than an
  // empty string.
  EXPECT_EQ(audio::coreaudio::string(100, standin::ca::kProcessPropertyBundleID), "com.z");
  EXPECT_EQ(audio::coreaudio::string(999, standin::ca::kProcessPropertyBundleID), std::nullopt);
  machine::load(machine::default_scenario());
}

}  // namespace
