// Inventory: listing against scripted machines, the applications rule, the microphone rule, and encoder probes
// with the fake FFmpeg, a scripted stand-in and the real FFmpeg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "mac/inventory/inventory.h"
#include "probe_ffmpeg.h"
#include "core/runtime/runtime.h"
#include "standin/machine.h"
#include "test_support/poll.h"
#include "test_support/temp_dir.h"
#include "mac/util/sigpipe.h"
#include "test_support/build_paths.h"

namespace {

namespace machine = standin::machine;
using protocol::App;
using protocol::Codec;

machine::WindowSpec window(std::uint32_t id, std::optional<std::string> title, std::int32_t pid = 501) {
  return {id, std::move(title), {0, 0, 800, 600}, 0, true, false, pid};
}

class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    s_ = machine::default_scenario();
    s_.delivery = machine::Delivery::manual;
    s_.apps = {{"com.example.editor", "Editor", 501}, {"com.example.nameless", "", 502}};
  }
  void TearDown() override { machine::load(machine::default_scenario()); }
  inventory::Lists list() {
    machine::load(s_);
    return inventory::lists();
  }
  machine::Scenario s_;
};

TEST_F(Listing, DisplaysAreNumberedByPositionAndBuiltInIsNamed) {
  s_.displays = {{5, 1920, 1080, false}, {6, 3024, 1964, true}, {8, 2560, 1440, false}};
  const std::vector<protocol::Monitor> expected{
      {0, "Display 1", 1920, 1080}, {1, "Built-in display", 3024, 1964}, {2, "Display 3", 2560, 1440}};
  EXPECT_EQ(list().monitors, expected);
}

TEST_F(Listing, AtMostSixteenDisplays) {
  s_.displays.clear();
  for (std::uint32_t i = 0; i < 20; ++i) s_.displays.push_back({100 + i, 1280, 720, false});
  const auto monitors = list().monitors;
  ASSERT_EQ(monitors.size(), 16u);
  EXPECT_EQ(monitors.back().name, "Display 16");
}

TEST_F(Listing, OnlyShareableWindowsWithCleanTitles) {
  auto zero = window(5, "Zero size");
  zero.frame = {0, 0, 0, 600};
  auto off = window(6, "Minimised");
  off.on_screen = false;
  auto bar = window(7, "Status item");
  bar.layer = 25;
  s_.windows = {window(1, "\tReport\n"), window(2, "\x01\x7f\n"), window(3, std::nullopt), window(4, "Nameless", 502),
                zero, off, bar, window(8, "Orphan", 999), window(9, std::string(300, 'x'))};
  const std::vector<protocol::Window> expected{{"1", "Report", "Editor"}, {"9", std::string(200, 'x'), "Editor"}};
  EXPECT_EQ(list().windows, expected);
}

TEST_F(Listing, FirstFiveHundredQualifyingWindowsInOrder) {
  // Unqualified windows interleaved: the cap counts kept windows only.
  for (std::uint32_t i = 0; i < 600; ++i) {
    s_.windows.push_back(window(10'000 + i, std::nullopt));
    s_.windows.push_back(window(i + 1, "W" + std::to_string(i + 1)));
  }
  const auto windows = list().windows;
  ASSERT_EQ(windows.size(), 500u);
  EXPECT_EQ(windows.front().id, "1");
  EXPECT_EQ(windows.back().id, "500");
}

TEST_F(Listing, PlayingHelperFoldsIntoItsApplication) {
  s_.apps.push_back({"com.example.app", "Example", 600});
  machine::SoundProcessSpec agent, unowned;
  agent.bundle_id = "com.example.app.agent";
  agent.pid = 601;
  unowned.bundle_id = "org.unowned.player";
  unowned.pid = 602;
  s_.sound = {agent, unowned};
  const std::vector<App> expected{{"com.example.app", "Example"}, {"org.unowned.player", "org.unowned.player"}};
  EXPECT_EQ(list().apps, expected);
}

TEST_F(Listing, ContentFailureGivesEmptyListsAndNoMicrophone) {
  s_.windows = {window(1, "Report")};
  s_.faults.content_failures = 1;
  EXPECT_EQ(list(), inventory::Lists{});
}

TEST_F(Listing, MicrophoneNeedsADeviceAndAnAnswerOtherThanNo) {
  using A = machine::AuthStatus;
  const struct {
    std::uint32_t device;
    A status;
    bool media_type;
    bool expected;
  } cases[] = {{7, A::authorized, true, true},  {7, A::not_determined, true, true}, {7, A::denied, true, false},
               {7, A::restricted, true, false}, {0, A::authorized, true, false},    {7, A::authorized, false, false}};
  for (const auto& c : cases) {
    s_.microphone.device = c.device;
    s_.permissions.microphone = c.status;
    s_.permissions.audio_media_type = c.media_type;
    machine::load(s_);
    EXPECT_EQ(inventory::microphone(), c.expected) << c.device << " " << static_cast<int>(c.status);
  }
}

TEST(CleanTitle, ControlsSpacesAndLength) {
  const std::pair<std::string, std::string> cases[] = {
      {"\tA\nB\r", "A B"},
      {"\x01\x1f\x7f", ""},
      {"\xc2\x80" "x\xc2\x9f", "x"},         // C1 controls are characters, not bytes
      {"  \xc3\xa9t\xc3\xa9  ", "\xc3\xa9t\xc3\xa9"},
      {"\xe2\x80\x83wide space\xe2\x80\x83", "wide space"},  // Unicode white space trims too
      {std::string(199, 'a') + "\xc3\xa9\xc3\xa9", std::string(199, 'a') + "\xc3\xa9"},  // 200 characters
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(inventory::clean_title(in), out) << in;
}

TEST(AppsFrom, OwnersNamesAndOrder) {
  const std::vector<inventory::RunningApp> running{
      {"com.example.app", "Example"}, {"com.b.player", "beta"}, {"com.a.player", "Beta"}, {"com.z", "\xc3\x89mile"}};
  // Sorted byte-wise, as Core Audio's list arrives.
  const std::vector<std::string> playing{"com.a.player", "com.b.player", "com.example.app.agent",
                                         "com.example.app.helper", "com.other", "com.z"};
  const std::vector<App> expected{{"com.a.player", "Beta"},           // "beta" == "beta": stable order
                                  {"com.b.player", "beta"},
                                  {"com.other", "com.other"},         // nobody owns it
                                  {"com.example.app", "Example"},     // two helpers, one entry
                                  {"com.z", "\xc3\x89mile"}};         // "é" sorts after ASCII letters
  EXPECT_EQ(inventory::apps_from(playing, running), expected);
}

TEST(AppsFrom, AtMostTwoHundred) {
  std::vector<std::string> playing;
  for (int i = 0; i < 250; ++i) playing.push_back(fmt::format("p{:03}", i));
  const auto apps = inventory::apps_from(playing, {});
  ASSERT_EQ(apps.size(), 200u);
  EXPECT_EQ(apps.back().exe, "p199");
}

/// Probes on a small runtime; FFmpeg's behaviour set through the environment.
class Probe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { util::ignore_sigpipe(); }
  void SetUp() override {
    machine::load(machine::default_scenario());
  }
  void TearDown() override {
    ::unsetenv("FAKE_FFMPEG_ACTIONS");
  }
  // Whether the probe passed; a probe still running after the shared patience of real time fails the test. The
  // probe's own limit is the product's unless a case is about it.
  bool probe(const std::string& ffmpeg, std::chrono::steady_clock::duration limit = inventory::kProbeLimit,
             inventory::Candidate candidate = inventory::kCandidates[2]) {
    auto bounded = runtime::within(runtime::Deadline::after(runtime::steady_clock(), test_support::kPatience),
                                   inventory::probe(ffmpeg, candidate, rt_.blocking(), limit));
    const auto passed = rt_.block_on(std::move(bounded));
    EXPECT_TRUE(passed.has_value()) << "the probe did not end";
    return passed.value_or(false);
  }
  /// A stand-in FFmpeg that logs its encoder and fails for the encoders named in `failing`.
  std::string scripted(const std::string& failing) {
    return testing_support::write_probe_ffmpeg(dir_.path() / "ffmpeg", dir_.path() / "log", failing);
  }
  std::string log() {
    return test_support::read_file(dir_.path() / "log");
  }
  const std::string fake_ = std::string(CINDRAL_SUPPORT_BIN) + "/fake-ffmpeg";
  test_support::TempDir dir_{"inventory-test"};
  runtime::Runtime rt_{1, 2};
};

// A probe that held on past its limit would run into the shared patience: the late cases would end only after a
// minute, or never. The product's limit (10 s) stays below the fake's own 20 s wait for frames, so a probe that fed
// no frames fails too.
TEST_F(Probe, PassesOnlyOnACleanExitInTime) {
  using namespace std::chrono_literals;
  const struct {
    const char* actions;
    std::chrono::steady_clock::duration limit;
    bool passed;
  } cases[] = {
      {"wait-frames 15\nexit 0", inventory::kProbeLimit, true},
      {"exit 1", inventory::kProbeLimit, false},
      {"abort", inventory::kProbeLimit, false},
      {"hang", 300ms, false},                // killed at the limit
      {"sleep 60000\nexit 0", 300ms, false},  // a clean exit after the limit still fails
  };
  for (const auto& c : cases) {
    ::setenv("FAKE_FFMPEG_ACTIONS", c.actions, 1);
    EXPECT_EQ(probe(fake_, c.limit), c.passed) << c.actions;
  }
}

TEST_F(Probe, MissingFfmpegFails) { EXPECT_FALSE(probe(dir_.file("none"))); }

TEST_F(Probe, FedWithBlackFramesWhenTheScreenCannotBeCaptured) {
  auto s = machine::default_scenario();
  s.faults.content_failures = 100;
  machine::load(s);
  ::setenv("FAKE_FFMPEG_ACTIONS", "wait-frames 15\nexit 0", 1);
  EXPECT_TRUE(probe(fake_));
}

// The inventory's end (or the program's) can abort a probe while FFmpeg runs and the feeder writes frames: the
// probe ends with the abort, and no joinable feeder thread is left to end the process.
TEST_F(Probe, AnAbortWhileFramesFlowEndsTheProbe) {
  const auto record = dir_.path() / "record";
  ::setenv("FAKE_FFMPEG_RECORD", record.c_str(), 1);
  ::setenv("FAKE_FFMPEG_ACTIONS", "wait-frames 3\nhang", 1);
  auto task = runtime::spawn(rt_.executor(),
                             inventory::probe(fake_, inventory::kCandidates[2], rt_.blocking(), std::chrono::minutes(1)));
  const auto frames = [&] {
    const std::string text = test_support::read_file(record);
    const auto at = text.find("video_frames=");
    return at == std::string::npos ? 0ull : std::stoull(text.substr(at + std::strlen("video_frames=")));
  };
  EXPECT_TRUE(test_support::poll_until([&] { return frames() >= 3; })) << test_support::read_file(record);
  task.abort();
  // Ended by the abort (a probe that went on would give nothing within the patience).
  EXPECT_THROW(rt_.block_on(task.join_for(test_support::kPatience)), boost::system::system_error);
  ::unsetenv("FAKE_FFMPEG_RECORD");
}

TEST_F(Probe, FailedVendorSkipsItsOtherEncoders) {
  const std::vector<protocol::Encoder> only_cpu{{Codec::h264, "libx264"}};
  EXPECT_EQ(rt_.block_on(inventory::probe_encoders(scripted("h264_videotoolbox"), rt_.blocking())), only_cpu);
  EXPECT_EQ(log(), "h264_videotoolbox\nlibx264\n");
}

TEST_F(Probe, HevcFailureDoesNotSkipAnything) {
  const std::vector<protocol::Encoder> expected{{Codec::h264, "h264_videotoolbox"}, {Codec::h264, "libx264"}};
  EXPECT_EQ(rt_.block_on(inventory::probe_encoders(scripted("hevc_videotoolbox"), rt_.blocking())), expected);
  EXPECT_EQ(log(), "h264_videotoolbox\nhevc_videotoolbox\nlibx264\n");
}

TEST_F(Probe, CollectAndRefresh) {
  auto s = machine::default_scenario();
  s.windows = {window(1, "Report")};
  s.apps = {{"com.example.editor", "Editor", 501}};
  machine::load(s);
  auto inv = rt_.block_on(inventory::collect(scripted(""), nullptr, rt_.blocking()));
  EXPECT_EQ(inv.encoders.size(), 3u);
  EXPECT_TRUE(inv.process_loopback);
  EXPECT_FALSE(inv.direct.has_value());
  EXPECT_EQ(inv.windows.size(), 1u);
  EXPECT_EQ(inv.monitors.size(), 1u);

  inv.direct = true;
  inv.process_loopback = false;
  machine::edit([](machine::Scenario& m) { m.windows.clear(); });
  const auto before = log();
  const auto renewed = rt_.block_on(inventory::refresh(inv, rt_.blocking()));
  EXPECT_EQ(renewed.encoders, inv.encoders);
  EXPECT_EQ(renewed.direct, std::optional<bool>(true));
  EXPECT_TRUE(renewed.process_loopback);
  EXPECT_TRUE(renewed.windows.empty());
  EXPECT_EQ(log(), before);  // refresh never probes
}

TEST_F(Probe, RealFfmpegPassesLibx264AndRejectsVideoToolboxFast) {
  if (::access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "no ffmpeg";
  // No VideoToolbox here: FFmpeg refuses its options or the encoder itself. The probe's limit is a minute, past
  // the patience, so a probe that ends at all ended on FFmpeg's failure.
  EXPECT_FALSE(probe("/usr/bin/ffmpeg", std::chrono::minutes(1), inventory::kCandidates[0]));

  const std::vector<protocol::Encoder> expected{{Codec::h264, "libx264"}};
  EXPECT_EQ(rt_.block_on(inventory::probe_encoders("/usr/bin/ffmpeg", rt_.blocking())), expected);
}

}  // namespace
