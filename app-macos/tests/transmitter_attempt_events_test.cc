// What one attempt against the fake FFmpeg does when the microphone is refused, when the capture stops while it
// streams, and when the stream falls behind and catches up again.
#include <gmock/gmock.h>

#include <boost/asio/post.hpp>
#include <functional>

#include "attempt_fixture.h"
#include "mac/capture/completion.h"
#include "mac/capture/video.h"
#include "standin/sck.h"

namespace {

using namespace attempt_test;
namespace machine = standin::machine;
using transmitter::policy::Slowness;

const std::string kMicDenied = "Microphone access denied: the stream goes without the microphone";

std::vector<std::string> warnings(std::vector<std::string> extra, Slowness slowness = Slowness::none) {
  return transmitter::policy::warnings(std::move(extra), true, slowness);
}

struct MicCase {
  const char* name;
  machine::AuthStatus status;
  machine::MicAnswer answer;
  std::vector<std::string> expected;
};

TEST_F(Attempt, ARefusedMicrophoneStreamsWithoutItAndSaysSo) {
  const std::vector<MicCase> cases = {
      {"denied before", machine::AuthStatus::denied, machine::MicAnswer::grant, warnings({kMicDenied})},
      {"restricted", machine::AuthStatus::restricted, machine::MicAnswer::grant, warnings({kMicDenied})},
      {"refused when asked", machine::AuthStatus::not_determined, machine::MicAnswer::deny, warnings({kMicDenied})},
      {"granted when asked", machine::AuthStatus::not_determined, machine::MicAnswer::grant, warnings({})},
  };
  config.microphone = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scenario = machine::default_scenario();
    scenario.permissions.microphone = c.status;
    scenario.permissions.microphone_answer = c.answer;
    machine::load(scenario);
    statuses.clear();
    stop = runtime::watch(false);
    bool microphone_captured = false;
    auto result = run("progress 0 N/A 0 continue\nhang", [&] {
      for (const auto& stream : machine::running_streams()) {
        const auto& outputs = stream.outputs;
        microphone_captured |=
            std::find(outputs.begin(), outputs.end(), standin::sck::OutputType::microphone) != outputs.end();
      }
      stop.first.send(true);
    });
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, Ended{Ended::Stopped{}});  // the stream went on without the microphone until stopped
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), Status{Status::Warnings{c.expected}});
    EXPECT_EQ(microphone_captured, c.status == machine::AuthStatus::not_determined &&
                                       c.answer == machine::MicAnswer::grant);
  }
  EXPECT_TRUE(no_children_left());
}

struct CaptureStopCase {
  const char* name;
  standin::Error error;
  bool display_removed;
  std::vector<Ended> expected;  // the video and the audio stream both stop: whichever reports first decides
};

TEST_F(Attempt, ACaptureStopWhileStreamingEndsTheAttempt) {
  const std::string domain = standin::sck::kStreamErrorDomain;
  const std::vector<CaptureStopCase> cases = {
      {"the user stopped sharing", {domain, capture::video::kUserStoppedCode, "stopped by the user"}, false,
       {Ended{Ended::Stopped{}}}},
      {"an error, the display still there", {domain, -3805, "connection lost"}, false,
       {Ended{Ended::Crashed{"Capture stopped: connection lost"}},
        Ended{Ended::Crashed{"Capture stopped: audio: connection lost"}}}},
      {"an error, the display gone", {domain, -3815, "no display"}, true, {Ended{Ended::SourceGone{}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine::load(machine::default_scenario());
    statuses.clear();
    auto result = run("progress 0 N/A 0 continue\nhang", [&] {
      if (c.display_removed) machine::edit([](machine::Scenario& s) { s.displays.clear(); });
      machine::stop_streams_with_error(c.error);
    });
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_THAT(c.expected, testing::Contains(*result));
    EXPECT_TRUE(machine::running_streams().empty());
  }
  EXPECT_TRUE(no_children_left());
}

/// A slow capture framework's held answers, released at each pass of the attempt's loop, noting the longest hold.
/// The attempt waits for them off the runtime's threads, so the loop, which also runs the attempt, answers while
/// they are still wanted; a wait on the loop's own thread would hold it until the wait gave up.
struct Answerer {
  std::chrono::steady_clock::duration longest{};
  int answered = 0;
  std::function<void(int)> before;  // gets the number of answers so far, before they are released

  void operator()() {
    const auto held = machine::held_answers();
    if (held.empty()) return;
    for (const auto& answer : held) longest = std::max(longest, std::chrono::steady_clock::now() - answer.asked);
    answered += static_cast<int>(held.size());
    if (before) before(answered);
    machine::release_held_answers();
  }
};

TEST_F(Attempt, SlowStopAnswersAreAwaitedOffTheRuntimesThreads) {
  machine::edit([](machine::Scenario& s) { s.faults.held_stop_answers = 2; });  // the video and the audio stream
  Answerer answerer;
  on_pass = std::ref(answerer);
  auto result = run("progress 0 N/A 0 continue\nhang", [&] { stop.first.send(true); });
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, Ended{Ended::Stopped{}});
  EXPECT_EQ(answerer.answered, 2);
  EXPECT_LT(answerer.longest, capture::kAnswerLimit) << "an answer was taken only after its wait had given up";
  EXPECT_TRUE(machine::running_streams().empty());
  EXPECT_TRUE(no_children_left());
}

// The video start waits for the content listing off the runtime's threads, and a stop given meanwhile ends the
// attempt before it streams.
TEST_F(Attempt, AStopWhileTheVideoStartWaitsEndsTheAttemptBeforeItStreams) {
  machine::edit([](machine::Scenario& s) { s.faults.held_content_answers = 2; });  // the audio and the video start
  Answerer answerer;
  answerer.before = [&](int answered) {
    if (answered == 2) stop.first.send(true);
  };
  on_pass = std::ref(answerer);
  auto result = run("progress 0 N/A 0 continue\nhang");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, Ended{Ended::Stopped{}});
  EXPECT_EQ(answerer.answered, 2);
  EXPECT_LT(answerer.longest, capture::kAnswerLimit) << "an answer was taken only after its wait had given up";
  EXPECT_TRUE(statuses.empty()) << "the stream did not run";
  EXPECT_TRUE(machine::running_streams().empty());
  EXPECT_TRUE(no_children_left());
}

/// A clock that moves one second each time it is read, so each progress snapshot is a second after the last;
/// its waits end at once.
class SteppingClock final : public runtime::Clock {
 public:
  time_point now() const override { return time_point{} + std::chrono::seconds(++reads_); }

 protected:
  void start_wait(net::any_io_executor ex, time_point, Handler handler) override {
    net::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
  }

 private:
  mutable std::atomic<long> reads_{0};
};

// Progress blocks of `count` snapshots, 30 frames apart, whose media time grows by `step_us` each.
std::string snapshots(int count, std::uint64_t& frame, std::uint64_t& out_us, std::uint64_t step_us) {
  std::string script;
  for (int i = 0; i < count; ++i) {
    frame += 30;
    out_us += step_us;
    script += "progress " + std::to_string(frame) + " " + std::to_string(out_us) + " 0 continue\n";
  }
  return script;
}

TEST_F(Attempt, AStreamThatFallsBehindWarnsThatTheEncoderCannotKeepUpUntilItCatchesUp) {
  SteppingClock stepping;
  clock = &stepping;
  std::uint64_t frame = 0, out_us = 0;
  auto warning_lists = [](const Statuses& statuses) {
    std::vector<std::vector<std::string>> lists;
    for (const auto& s : statuses) {
      if (const auto* w = std::get_if<Status::Warnings>(&s.kind)) lists.push_back(w->list);
    }
    return lists;
  };
  // Eight seconds in which media time moves a tenth as fast as the clock, then eight at full speed; the stream
  // is stopped once the warnings went back.
  const std::string script = snapshots(8, frame, out_us, 100'000) + snapshots(8, frame, out_us, 1'000'000) + "hang";
  auto result = run(script, [&] { stop.first.send(true); },
                    [&](const Statuses& s) { return warning_lists(s).size() == 3; });
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, Ended{Ended::Stopped{}});

  const auto lists = warning_lists(statuses);
  // Direct transport: no relay, so being behind is always put down to the encoder.
  EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{warnings({}), warnings({}, Slowness::encoder), warnings({})}));
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[1].back(),
            "Encoder can't keep up: frames are being dropped. Lower the FPS or the resolution, or close what is using "
            "the GPU.");
  for (const auto& s : statuses) {
    if (const auto* stats = std::get_if<Status::Stats>(&s.kind)) {
      EXPECT_FALSE(stats->sent_kbps);
      EXPECT_FALSE(stats->send_wait);
    }
  }
}

}  // namespace
