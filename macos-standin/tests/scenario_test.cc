// Reading scenario documents: every field, refusals with a path to the mistake, and the timeline.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "support.h"
#include "test_support/bounded_thread.h"
#include "test_support/poll.h"
#include "test_support/build_paths.h"

namespace standin {
namespace {

using machine::parse_scenario;

// The failure counts all differ, so a count read into the wrong field would show. Permissions and
// delivery are set to something other than what an empty document gives, so an ignored key cannot
// pass for a value that was read.
constexpr const char* kFull = R"({
  "delivery": "manual",
  "displays": [{"id": 7, "width": 2560, "height": 1440, "built_in": true}],
  "apps": [{"bundle_id": "com.example.app", "name": "Example", "pid": 501}, {"bundle_id": "me", "name": "Me", "pid": "self"}],
  "windows": [{"id": 42, "title": "Doc", "frame": [10, 20, 800, 600], "layer": 25, "on_screen": false,
               "desktop": true, "owner_pid": 501}, {"id": 43, "title": null}],
  "sound": [{"bundle_id": "com.example.app.agent", "pid": 777, "playing": false, "tone_hz": 330,
             "unreadable": ["ppid"], "object_id": 90}],
  "microphone": {"device": 73, "sample_rate": 16000, "channels": 2, "tone_hz": 880},
  "permissions": {"screen": false, "microphone": "not_determined", "microphone_answer": "never",
                  "audio_media_type": false},
  "faults": {"content_failures": 2, "create_failures": 1, "start_failures": 3, "filter_update_failures": 4,
             "process_list_failures": 5, "sync_failures": 6, "full_sync_unsupported": true, "refused_setters": ["width"],
             "refused_outputs": ["microphone"], "frame_faults": ["wrong_size", "no_image"]},
  "interleaved_audio": true,
  "audio_chunk_frames": 512,
  "translocated": {"/private/var/folders/T/AppTranslocation/X/d/Cindral.app": "/Users/me/Downloads/Cindral.app"},
  "alert_answers": [1001, 1000],
  "app_windows": 2,
  "timeline": [{"at": 1.5, "close_window": 42}, {"at": 0.5, "stop_streams": {"code": -3817}}]
})";

TEST(Scenario, ReadsEveryField) {
  auto r = parse_scenario(kFull);
  ASSERT_TRUE(r.ok()) << r.error().description;
  const machine::Scenario& s = r.value();
  EXPECT_EQ(s.delivery, machine::Delivery::manual);
  ASSERT_EQ(s.displays.size(), 1u);
  EXPECT_EQ(s.displays[0].id, 7u);
  EXPECT_EQ(s.displays[0].width, 2560);
  EXPECT_TRUE(s.displays[0].built_in);
  ASSERT_EQ(s.apps.size(), 2u);
  // The document says "self" instead of a number, and the parser turns that into the pid of this
  // process.
  EXPECT_EQ(s.apps[1].pid, ::getpid());
  ASSERT_EQ(s.windows.size(), 2u);
  EXPECT_EQ(*s.windows[0].title, "Doc");
  EXPECT_EQ(s.windows[0].frame.width, 800);
  EXPECT_EQ(s.windows[0].layer, 25);
  EXPECT_FALSE(s.windows[0].on_screen);
  EXPECT_TRUE(s.windows[0].desktop);
  EXPECT_EQ(s.windows[0].owner_pid, 501);
  // A title of null and an owner that is not given both read as absent, which is not the same as
  // an empty text or pid 0.
  EXPECT_FALSE(s.windows[1].title);
  EXPECT_FALSE(s.windows[1].owner_pid);
  ASSERT_EQ(s.sound.size(), 1u);
  EXPECT_FALSE(s.sound[0].playing);
  EXPECT_EQ(s.sound[0].tone_hz, 330);
  // Property names are stored as their four-character codes, so the text "ppid" becomes one 32-bit
  // number.
  EXPECT_EQ(s.sound[0].unreadable, std::set<std::uint32_t>{fourcc("ppid")});
  EXPECT_EQ(s.sound[0].object_id, 90u);
  EXPECT_EQ(s.microphone.sample_rate, 16000);
  EXPECT_EQ(s.microphone.channels, 2u);
  EXPECT_FALSE(s.permissions.screen);
  EXPECT_EQ(s.permissions.microphone, machine::AuthStatus::not_determined);
  EXPECT_EQ(s.permissions.microphone_answer, machine::MicAnswer::never);
  EXPECT_FALSE(s.permissions.audio_media_type);
  EXPECT_EQ(s.faults.content_failures, 2);
  EXPECT_EQ(s.faults.process_list_failures, 5);
  EXPECT_EQ(s.faults.sync_failures, 6);
  EXPECT_TRUE(s.faults.full_sync_unsupported);
  EXPECT_EQ(s.faults.refused_setters.count("width"), 1u);
  // Texts that name a kind of output are turned into the enum, while refused setters stay as
  // texts.
  EXPECT_EQ(s.faults.refused_outputs.count(sck::OutputType::microphone), 1u);
  ASSERT_EQ(s.faults.frame_faults.size(), 2u);
  EXPECT_EQ(s.faults.frame_faults[1], machine::FrameFault::no_image);
  EXPECT_TRUE(s.interleaved_audio);
  EXPECT_EQ(s.audio_chunk_frames, 512u);
  EXPECT_EQ(s.translocated.at("/private/var/folders/T/AppTranslocation/X/d/Cindral.app"), "/Users/me/Downloads/Cindral.app");
  EXPECT_EQ(s.alert_answers, (std::deque<long>{1001, 1000}));
  EXPECT_EQ(s.app_windows, 2);
  ASSERT_EQ(s.timeline.size(), 2u);
  // The parser keeps the order of the document: the step at 1.5 seconds stays first although the
  // one after it is due at 0.5.
  EXPECT_EQ(s.timeline[0].at_seconds, 1.5);
}

TEST(Scenario, RefusesMistakesNamingWhere) {
  // Each document holds one mistake, and the expected text names the place by keys and list
  // positions. A misspelt key in the first display is thus reported at `scenario.displays[0]`, so
  // unknown keys are refused and not skipped.
  struct Case {
    const char* doc;
    const char* says;
  } cases[] = {
      {"[]", "scenario: expected an object"},
      {"{", "not JSON"},
      {R"({"displayz": []})", "scenario: unknown key \"displayz\""},
      {R"({"displays": [{"id": 1, "wdth": 3}]})", "scenario.displays[0]: unknown key \"wdth\""},
      {R"({"displays": [{"id": -1}]})", "scenario.displays[0].id: number out of range"},
      {R"({"displays": [{"id": 1.5}]})", "scenario.displays[0].id: expected a whole number"},
      {R"({"apps": [{"pid": "me"}]})", "scenario.apps[0].pid: expected a whole number"},
      {R"({"windows": [{"frame": [1, 2]}]})", "scenario.windows[0].frame: expected [x, y, width, height]"},
      {R"({"permissions": {"microphone": "maybe"}})", "scenario.permissions.microphone: unknown value \"maybe\""},
      {R"({"faults": {"frame_faults": ["sideways"]}})", "scenario.faults.frame_faults[0]: unknown value \"sideways\""},
      {R"({"sound": [{"unreadable": ["pid"]}]})", "scenario.sound[0].unreadable[0]: expected a four-character code"},
      {R"({"timeline": [{"at": 1}]})", "scenario.timeline[0]: no change given"},
      {R"({"microphone": {"sample_rate": 0}})", "scenario.microphone: sample_rate and channels must be positive"},
      {R"({"delivery": true})", "scenario.delivery: expected a text"},
  };
  for (const auto& c : cases) {
    auto r = parse_scenario(c.doc);
    // Has to stop the test when a document is accepted, since the next line reads the error of a
    // failed result.
    ASSERT_FALSE(r.ok()) << c.doc;
    // Looks for the text anywhere in the description, so the message may say more around it.
    EXPECT_NE(r.error().description.find(c.says), std::string::npos) << c.doc << " -> " << r.error().description;
  }
}

// An empty object is a valid scenario: there are no displays and no microphone device, but screen
// permission is granted and delivery runs in real time. Tests that need a refusal must ask for it.
TEST(Scenario, MissingListsMeanAnEmptyMachine) {
  auto r = parse_scenario("{}");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().displays.empty());
  EXPECT_EQ(r.value().microphone.device, 0u);
  EXPECT_TRUE(r.value().permissions.screen);
  EXPECT_EQ(r.value().delivery, machine::Delivery::realtime);
}

TEST(Scenario, FileThatCannotBeReadIsAnError) {
  EXPECT_FALSE(machine::read_scenario_file("/nonexistent/scenario.json").ok());
  const std::string path = ::testing::TempDir() + "standin-scenario.json";
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the file is read.
  std::ofstream(path) << R"({"displays": [{"id": 3}]})";
  auto r = machine::read_scenario_file(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().displays.at(0).id, 3u);
  std::remove(path.c_str());
}

TEST(Scenario, ExampleFilesAreValid) {
  const std::filesystem::path dir = std::filesystem::path(CINDRAL_SOURCE_DIR) / "test-support/scenarios";
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto r = machine::read_scenario_file(e.path().string());
    // The error is read only for a failed result, hence the condition inside the message.
    EXPECT_TRUE(r.ok()) << e.path() << ": " << (r.ok() ? "" : r.error().description);
    ++files;
  }
  // Without this check an empty folder would let the test pass with nothing read.
  EXPECT_GT(files, 0);
}

TEST(Scenario, TimelineChangesTheMachineWhileItRuns) {
  // All four steps are due at 0, so only their order in the list separates them. The permission
  // change stands last because the poll below takes it as the sign that the steps before it have
  // been applied.
  auto r = parse_scenario(R"({"windows": [{"id": 42}, {"id": 43}], "apps": [{"bundle_id": "a", "pid": 9}],
                              "sound": [{"bundle_id": "a", "pid": 9, "playing": false}],
                              "timeline": [{"at": 0, "close_window": 42}, {"at": 0, "start_playing": 9},
                                           {"at": 0, "launch_app": {"bundle_id": "b", "pid": 10}},
                                           {"at": 0, "screen_permission": false}]})");
  ASSERT_TRUE(r.ok());
  machine::load(r.value());
  // Declared outside the lambda so that the checks look at the very snapshot that ended the poll,
  // not at a later one.
  machine::Scenario now;
  test_support::poll_until([&] {
    now = machine::snapshot();
    return !now.permissions.screen;  // the timeline's last step
  });
  // Window 42 was closed and 43 remains. The app with pid 9 now plays, and the launched app brings
  // the count from one to two.
  ASSERT_EQ(now.windows.size(), 1u);
  EXPECT_EQ(now.windows[0].id, 43u);
  EXPECT_TRUE(now.sound[0].playing);
  EXPECT_EQ(now.apps.size(), 2u);
  EXPECT_FALSE(now.permissions.screen);
  // The machine is shared by the tests of this process, so a known scenario replaces the changed
  // one.
  machine::load(testing::manual_scenario());
}


// A change that loads another scenario ends the timeline it belongs to: the rest of that timeline never applies.
TEST(Scenario, AChangeThatLoadsAnotherScenarioEndsItsOwnTimeline) {
  // The changes hold these flags by shared pointer, so a flag stays valid for as long as a copy of
  // the scenario exists, even if the test returns early at the assertion below.
  auto next_applied = std::make_shared<std::atomic<bool>>(false);
  auto rest_applied = std::make_shared<std::atomic<bool>>(false);
  machine::Scenario next = machine::default_scenario();
  // The 50 ms leave time for the second change of the first timeline, due at 0, to run if it
  // wrongly survived. Seeing this flag set is then a fair moment to check the other one.
  next.timeline = {{0.05, [next_applied] { *next_applied = true; }}};
  machine::Scenario first = machine::default_scenario();
  // The first change calls `load` from inside the running timeline. That load has to end the very
  // run that is calling it, without waiting for it to finish.
  first.timeline = {{0, [next] { machine::load(next); }}, {0, [rest_applied] { *rest_applied = true; }}};
  machine::load(first);
  ASSERT_TRUE(test_support::poll_until([&] { return next_applied->load(); }));
  EXPECT_FALSE(*rest_applied) << "a change of the timeline that was replaced";
  machine::load(testing::manual_scenario());
}

// Loads on two threads at once, each with a timeline still running when the other loads: both return, and each
// ends the run before it (a load that assigned its run over one still running would end the process).
TEST(Scenario, LoadsFromTwoThreadsAtOnceEachEndTheRunningTimeline) {
  // The second step is due after 600 seconds, so the timeline is still waiting whenever the next
  // load comes. A load that sat out the wait instead of ending it would exceed the time allowed
  // for the joins.
  machine::Scenario lasting = machine::default_scenario();
  lasting.timeline = {{0, [] {}}, {600, [] {}}};
  // One round may miss the overlap of the two loads, so many are run. Each round also starts with
  // the timeline that the round before left running.
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> at_gate{0};
    auto load = [&] {
      at_gate.fetch_add(1);
      // Spins until both threads have arrived, so the two loads start as close together as
      // possible. Sleeping here would spread them apart.
      while (at_gate.load() < 2) {
      }
      machine::load(lasting);
    };
    test_support::BoundedThread one(load, "a load"), other(load, "the other load");
    // Both threads must be joined within the round, since they use `at_gate` and `load` by
    // reference.
    one.join_within(test_support::kPatience);
    other.join_within(test_support::kPatience);
  }
  // The last round leaves a 600 second timeline behind. Ending it is limited in time as well, so a
  // hang is reported here and not in a later test.
  test_support::call_within([] { machine::load(testing::manual_scenario()); }, test_support::kPatience,
                            "the load that ends the last run");
}

}  // namespace
}  // namespace standin
