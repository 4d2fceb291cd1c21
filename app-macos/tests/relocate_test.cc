// First open: single instance, installed and translocated copies, the move question and the move itself, with the
// stand-in tools and machine. Every "/Applications" path lives under the stand-in root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <system_error>

#include "core/build_settings.h"
#include "mac/relocate/relocate.h"
#include "mac/relocate/version.h"
#include "mac/shell/paths.h"
#include "standin/machine.h"
#include "standin_tools_fixture.h"
#include "test_support/bounded_thread.h"
#include "test_support/poll.h"

namespace {

namespace fs = std::filesystem;
namespace machine = standin::machine;

// Where a bundle lies, by name in the tables.
enum class Place { downloads, applications, home_applications_sub, translocation };

// Gives each test a home folder under the root, a fresh machine and an empty journal, plus helpers
// that build bundles and turn the journal into comparable lists.
class FirstOpen : public testing_support::StandinTools {
 protected:
  // The environment belongs to the process and outlasts a test. A hand-over variable left by an
  // earlier case would make first_open carry on where the next case expects it to hand over.
  void SetUp() override {
    StandinTools::SetUp();
    home_ = root_ / "home";
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv(relocate::kHandoff);
    ::unsetenv("TESSARO_UPDATED_FROM");
    machine::load(machine::default_scenario());
    machine::clear_journal();
  }

  fs::path at(Place p) const {
    switch (p) {
      case Place::downloads: return home_ / "Downloads/Cindral.app";
      case Place::applications: return root_ / "Applications/Cindral.app";
      case Place::home_applications_sub: return home_ / "Applications/Tools/Cindral.app";
      case Place::translocation: return root_ / "AppTranslocation/X1/d/Cindral.app";
    }
    // Reached just for a value outside the enumeration, since each enumerator returns above.
    // Leaving out a default lets the compiler warn when a Place is added without a path.
    return {};
  }

  // The bundle this process runs from and its original: a translocated copy of `original` when `translocated`.
  std::pair<fs::path, fs::path> running(Place original, bool translocated, const std::string& version = "0.5.0") {
    // The content "mine" marks the running bundle, so that a test can later tell it from an
    // "installed" one at the destination.
    const fs::path from = make_bundle(at(original), "mine", true, version);
    if (!translocated) return {from, relocate::original(from)};
    const fs::path copy = make_bundle(at(Place::translocation), "mine", true, version);
    // Records which path the copy was translocated from; this is the answer relocate::original
    // gets for the copy. Both bundles hold the same content, so it is the paths in the tool log
    // that show which of them was used.
    machine::edit([&](machine::Scenario& s) { s.translocated[copy.string()] = from.string(); });
    return {copy, relocate::original(copy)};
  }

  // Takes the message alone, the first argument of an alert record. The buttons and the
  // informative text are checked in a test of their own.
  std::vector<std::string> alerts() const {
    std::vector<std::string> out;
    for (const auto& r : machine::journal())
      if (r.what == "alert") out.push_back(r.args.at(0));
    return out;
  }

  // Placeholders of the expectations: {root} (the stand-in root), {home}, {pid}.
  std::string fill(std::string text) const {
    const std::map<std::string, std::string> values{
        {"{root}", root_.string()}, {"{home}", home_.string()}, {"{pid}", std::to_string(::getpid())}};
    // Replaces a placeholder until no more is found, so a value must not contain its own key or
    // the loop would not end. With process id 42, "Cindral.app.{pid}.dir" becomes
    // "Cindral.app.42.dir".
    for (const auto& [key, value] : values)
      for (std::size_t i; (i = text.find(key)) != std::string::npos;) text.replace(i, key.size(), value);
    return text;
  }
  std::vector<std::string> fill(std::vector<std::string> texts) const {
    for (auto& t : texts) t = fill(t);
    return texts;
  }

  fs::path marker() const { return paths::support_dir() / "no-move"; }

  fs::path home_;
};

TEST_F(FirstOpen, OriginalOfATranslocatedCopyAndOfAPlainOne) {
  const auto [copy, original] = running(Place::downloads, true);
  EXPECT_EQ(original, at(Place::downloads));
  EXPECT_EQ(relocate::original(at(Place::downloads)), at(Place::downloads));
  // One translocation query will fail. The copy is still registered, so getting the copy's own
  // path back shows that the error is handled rather than that nothing was found.
  machine::edit([](machine::Scenario& s) { s.faults.translocation_failures = 1; });
  EXPECT_EQ(relocate::original(copy), copy);  // a failing query leaves the path as it is
}

// One row per set of running instances. Whether this process gives way depends on their pids and
// on the variable it was started with.
struct InstanceCase {
  const char* name;
  std::vector<std::int32_t> others;  // pids of running instances with our bundle identifier
  const char* variable;              // set in the environment, or null
  bool hands_over;
};

void PrintTo(const InstanceCase& c, std::ostream* os) { *os << c.name; }

class SingleInstance : public FirstOpen, public ::testing::WithParamInterface<InstanceCase> {};

TEST_P(SingleInstance, TheLowestPidSurvives) {
  const auto& c = GetParam();
  machine::edit([&](machine::Scenario& s) {
    // Pid 1 is below this process's own, so this entry would force a hand-over in the
    // "only_later_instances" row if bundle identifiers were not compared.
    s.apps.push_back({"com.other.app", "Other", 1});  // another bundle identifier never counts
    for (auto pid : c.others) s.apps.push_back({build::bundle_id, "Cindral", pid});
  });
  // Comes after SetUp has cleared both variables, so a row sees at most the one it names.
  if (c.variable) ::setenv(c.variable, "1", 1);
  const auto [bundle, original] = running(Place::applications, false);
  EXPECT_EQ(relocate::first_open(bundle, original), c.hands_over);
  std::vector<std::vector<std::string>> activations;
  for (const auto& r : machine::journal())
    if (r.what == "activate_application") activations.push_back(r.args);
  if (c.hands_over) {
    // Exactly one activation, and it goes to the lowest pid: of INT_MAX, 1 and 2, instance 1 is
    // chosen although it is not the first in the list.
    EXPECT_EQ(activations, (std::vector<std::vector<std::string>>{{build::bundle_id, "1", "1"}}));
  } else {
    EXPECT_TRUE(activations.empty());
  }
  // The bundle already lies in Applications, so no row gets as far as the move question.
  EXPECT_TRUE(alerts().empty());
}

// INT_MAX is a pid above this process's and 1 is one below it. In the last two rows pid 1 would
// win by number, but the variable marks this process as the successor of another, so it stays.
INSTANTIATE_TEST_SUITE_P(
    Table, SingleInstance,
    ::testing::Values(InstanceCase{"earlier_instance", {INT_MAX, 1, 2}, nullptr, true},
                      InstanceCase{"only_later_instances", {INT_MAX}, nullptr, false},
                      InstanceCase{"handed_off_copy", {1}, "TESSARO_HANDOFF", false},
                      InstanceCase{"updated_copy", {1}, "TESSARO_UPDATED_FROM", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A row names just what differs from the defaults: by default nothing is translocated, declined,
// installed or failing, and no alert, tool run, hand-over or move is expected. Designated
// initializers must follow the order of the members, so a new member has to fit the order used in
// the table.
struct OpenCase {
  const char* name;
  Place original;
  bool translocated = false;
  bool handoff = false;
  bool declined_before = false;
  std::vector<long> answers{};                 // the alerts' answers (1000 first button, 1001 second)
  bool applications_read_only = false;
  std::optional<std::string> installed{};      // version of a copy already at the destination
  std::string running_version = "0.5.0";
  std::optional<std::string> failing_tool{};   // scripted to fail with "boom"
  // Expected:
  bool hands_over = false;
  std::vector<std::string> alerts{};
  std::vector<std::string> tools{};            // "tool arg…" in order
  bool moved = false;                        // the original is now at the destination
  bool marked = false;                       // the original is in the marker afterwards
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kAsk = "Move Cindral to Applications?";

class Relocation : public FirstOpen, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(Relocation, Table) {
  const auto& c = GetParam();
  if (c.handoff) ::setenv(relocate::kHandoff, "1", 1);
  machine::edit([&](machine::Scenario& s) {
    // Answers are used in the order of the alerts: {1000, 1000} presses the first button of the
    // move question and then that of the failure alert.
    s.alert_answers.assign(c.answers.begin(), c.answers.end());
    if (c.applications_read_only) s.read_only_folders.push_back("/Applications");
  });
  const auto [bundle, original] = running(c.original, c.translocated, c.running_version);
  // Remembers the original's path, not the bundle's. A translocated copy runs from a different
  // path, so a refusal is tied to the place the user put the application.
  if (c.declined_before) relocate::remember(marker(), original);
  // With /Applications read-only the expected destination is the Applications folder in the home
  // folder; the read-only row has the tools stage, check and open the copy there.
  const fs::path destination =
      (c.applications_read_only ? home_ / "Applications" : root_ / "Applications") / "Cindral.app";
  // The different content lets the checks below tell an untouched installed copy from one that was
  // replaced.
  if (c.installed) make_bundle(destination, "installed", true, *c.installed);
  if (c.failing_tool) script(*c.failing_tool, 1, "boom\n");
  // Drops whatever the preparation above may have logged, so that tool_runs() holds just the runs
  // made by first_open.
  fs::remove(root_ / "tools.log");

  EXPECT_EQ(relocate::first_open(bundle, original), c.hands_over);
  EXPECT_EQ(alerts(), fill(c.alerts));
  // Compares the complete list in order, so an extra, missing or swapped tool run fails the row.
  EXPECT_EQ(tool_runs(), fill(c.tools));
  if (c.moved) {
    EXPECT_EQ(test_support::read_file(destination / "Contents/MacOS/cindral"), "mine");
    // A move, not a copy: the source has to be gone. For a translocated run this looks at the
    // original, not at the copy the process runs from.
    EXPECT_FALSE(fs::exists(original));
  } else {
    // Without a move nothing may be lost: the original stays, and so does an installed copy with
    // its old content. This also covers the row in which the signature check fails halfway.
    EXPECT_TRUE(fs::exists(original));
    if (c.installed) {
      EXPECT_EQ(test_support::read_file(destination / "Contents/MacOS/cindral"), "installed");
    }
  }
  // The folder for the staged copy carries the process id in its name and must be gone after
  // success and failure alike.
  EXPECT_FALSE(fs::exists(bundle::work_dir(destination, ::getpid())));
  // A path counts as declined afterwards if this run recorded it or if it was recorded before; a
  // row that moves the bundle expects no entry.
  EXPECT_EQ(relocate::declined(marker(), original), c.marked || c.declined_before);
}

// Run when the user keeps the application where it is. macOS translocates quarantined
// applications, so without the attribute the original can be started from its own path.
const std::string kQuarantineOriginal = "xattr -dr com.apple.quarantine {home}/Downloads/Cindral.app";
// The version reads of the installed copy and of the running one.
const std::string kReadInstalled =
    "plutil -extract CFBundleShortVersionString raw -o - /Applications/Cindral.app/Contents/Info.plist";
// Read after the installed version, and just when there is one: the move rows with nothing
// installed list kReadInstalled alone. Without an installed version there is nothing to compare.
const std::string kReadRunning =
    "plutil -extract CFBundleShortVersionString raw -o - {home}/Downloads/Cindral.app/Contents/Info.plist";
// The steps of a move in order: copy into the work folder, check the signature, remove the
// quarantine, open the result. The first three name the staged path and the last the final one,
// because the copy is put in place between them. Rows that fail partway list just the first
// entries.
const std::string kMoveTools[] = {"ditto {home}/Downloads/Cindral.app /Applications/Cindral.app.{pid}.dir/Cindral.app",
                                  "codesign --verify --strict /Applications/Cindral.app.{pid}.dir/Cindral.app",
                                  "xattr -dr com.apple.quarantine /Applications/Cindral.app.{pid}.dir/Cindral.app",
                                  "open -n --env TESSARO_HANDOFF=1 /Applications/Cindral.app"};

// Three versions show the choice at the destination. Installed 0.5.0 against running 0.5.0 or
// 0.4.9 opens the installed copy and leaves the original alone; installed 0.4.9 against 0.5.0 is
// replaced. A translocated copy whose original is already in Applications asks nothing: it removes
// the quarantine and reopens the original. If xattr fails it carries on as it is, and if it was
// itself started by a hand-over it runs no tool at all, which keeps two starts from reopening each
// other endlessly. Paths beginning with a bare /Applications are the program's own destination.
INSTANTIATE_TEST_SUITE_P(
    Table, Relocation,
    ::testing::Values(
        OpenCase{.name = "in_applications", .original = Place::applications},
        OpenCase{.name = "in_a_home_applications_sub_folder", .original = Place::home_applications_sub},
        OpenCase{.name = "translocated_installed_copy_reopens_the_original",
                 .original = Place::applications,
                 .translocated = true,
                 .hands_over = true,
                 .tools = {"xattr -dr com.apple.quarantine {root}/Applications/Cindral.app",
                           "open -n --env TESSARO_HANDOFF=1 {root}/Applications/Cindral.app"}},
        OpenCase{.name = "translocated_installed_copy_after_hand_over_carries_on",
                 .original = Place::applications,
                 .translocated = true,
                 .handoff = true},
        OpenCase{.name = "translocated_installed_copy_whose_quarantine_stays_runs_translocated",
                 .original = Place::applications,
                 .translocated = true,
                 .failing_tool = "xattr",
                 .tools = {"xattr -dr com.apple.quarantine {root}/Applications/Cindral.app"}},
        OpenCase{.name = "dont_move_is_remembered",
                 .original = Place::downloads,
                 .answers = {1001},
                 .alerts = {kAsk},
                 .tools = {kQuarantineOriginal},
                 .marked = true},
        OpenCase{.name = "dont_move_from_a_translocated_copy_reopens_the_original",
                 .original = Place::downloads,
                 .translocated = true,
                 .answers = {1001},
                 .hands_over = true,
                 .alerts = {kAsk},
                 .tools = {kQuarantineOriginal, "open -n --env TESSARO_HANDOFF=1 {home}/Downloads/Cindral.app"},
                 .marked = true},
        OpenCase{.name = "declined_before_asks_nothing", .original = Place::downloads, .declined_before = true},
        OpenCase{.name = "move_to_applications",
                 .original = Place::downloads,
                 .answers = {1000},
                 .hands_over = true,
                 .alerts = {kAsk},
                 .tools = {kReadInstalled, kMoveTools[0], kMoveTools[1], kMoveTools[2], kMoveTools[3]},
                 .moved = true},
        OpenCase{.name = "move_from_a_translocated_copy_moves_the_original",
                 .original = Place::downloads,
                 .translocated = true,
                 .answers = {1000},
                 .hands_over = true,
                 .alerts = {kAsk},
                 .tools = {kReadInstalled, kMoveTools[0], kMoveTools[1], kMoveTools[2], kMoveTools[3]},
                 .moved = true},
        OpenCase{.name = "applications_not_writable_moves_into_the_home_folder",
                 .original = Place::downloads,
                 .answers = {1000},
                 .applications_read_only = true,
                 .hands_over = true,
                 .alerts = {kAsk},
                 .tools = {"plutil -extract CFBundleShortVersionString raw -o - "
                           "{home}/Applications/Cindral.app/Contents/Info.plist",
                           "ditto {home}/Downloads/Cindral.app {home}/Applications/Cindral.app.{pid}.dir/Cindral.app",
                           "codesign --verify --strict {home}/Applications/Cindral.app.{pid}.dir/Cindral.app",
                           "xattr -dr com.apple.quarantine {home}/Applications/Cindral.app.{pid}.dir/Cindral.app",
                           "open -n --env TESSARO_HANDOFF=1 {home}/Applications/Cindral.app"},
                 .moved = true},
        OpenCase{.name = "installed_copy_as_new_is_opened",
                 .original = Place::downloads,
                 .answers = {1000},
                 .installed = "0.5.0",
                 .hands_over = true,
                 .alerts = {kAsk},
                 .tools = {kReadInstalled, kReadRunning,
                           "open -n --env TESSARO_HANDOFF=1 /Applications/Cindral.app"}},
        OpenCase{.name = "installed_copy_newer_is_opened",
                 .original = Place::downloads,
                 .answers = {1000},
                 .installed = "0.5.0",
                 .running_version = "0.4.9",
                 .hands_over = true,
                 .alerts = {kAsk},
                 .tools = {kReadInstalled, kReadRunning,
                           "open -n --env TESSARO_HANDOFF=1 /Applications/Cindral.app"}},
        OpenCase{.name = "installed_copy_older_is_replaced",
                 .original = Place::downloads,
                 .answers = {1000},
                 .installed = "0.4.9",
                 .hands_over = true,
                 .alerts = {kAsk},
                 .tools = {kReadInstalled, kReadRunning,
                           kMoveTools[0], kMoveTools[1], kMoveTools[2], kMoveTools[3]},
                 .moved = true},
        OpenCase{.name = "signature_failure_shows_the_failure_and_keeps_everything",
                 .original = Place::downloads,
                 .answers = {1000, 1000},
                 .installed = "0.4.9",
                 .failing_tool = "codesign",
                 .alerts = {kAsk, "Couldn't move Cindral (/usr/bin/codesign: boom). Drag it to Applications yourself."},
                 .tools = {kReadInstalled, kReadRunning,
                           kMoveTools[0], kMoveTools[1]}}),
    [](const auto& info) { return std::string(info.param.name); });

// No answer is scripted, and both alerts are journalled with 1000, the first button. So the move
// is accepted, ditto fails, and the second alert reports it.
TEST_F(FirstOpen, TheFailureAlertHasOneButtonAndNoInformativeText) {
  script("ditto", 1, "disk full\n");
  make_bundle(at(Place::downloads), "mine");
  EXPECT_FALSE(relocate::first_open(at(Place::downloads), at(Place::downloads)));
  const auto journal = machine::journal();
  std::vector<std::vector<std::string>> alert_args;
  for (const auto& r : journal)
    if (r.what == "alert") alert_args.push_back(r.args);
  ASSERT_EQ(alert_args.size(), 2u);
  // An alert record holds the message, the informative text, the button titles and finally the
  // answer given.
  EXPECT_EQ(alert_args[0], (std::vector<std::string>{kAsk, "Cindral runs and updates from your Applications folder.",
                                                      "Move to Applications", "Don't Move", "1000"}));
  // The reason in brackets is the tool's path and its output without the final newline: "disk
  // full\n" appears as "disk full".
  EXPECT_EQ(alert_args[1],
            (std::vector<std::string>{
                "Couldn't move Cindral (/usr/bin/ditto: disk full). Drag it to Applications yourself.", "", "OK", "1000"}));
  // Each alert comes to the front as a regular application.
  int policies = 0;
  // The comparison gives 0 or 1, which is added up. Policy 0 is AppKit's regular activation
  // policy, so the total is the number of times it was set, once for each of the two alerts.
  for (const auto& r : journal) policies += r.what == "set_activation_policy" && r.args == std::vector<std::string>{"0"};
  EXPECT_EQ(policies, 2);
}

// A move replacing an older installed copy, which holds a file the moved one lacks.
class Move : public FirstOpen {
 protected:
  void SetUp() override {
    FirstOpen::SetUp();
    make_bundle(at(Place::downloads), "mine");
    // This version has to be older than the one make_bundle gives by default; otherwise the
    // installed copy would be opened instead of replaced.
    make_bundle(destination(), "installed", true, "0.4.9");
    // A file that exists in the old copy alone, so its name among the flushed paths would show
    // that the wrong tree was flushed.
    std::ofstream(destination() / "Contents/old-only") << "old";
    machine::edit([](machine::Scenario& s) { s.alert_answers = {1000}; });  // "Move to Applications"
    machine::clear_journal();
  }
  fs::path destination() const { return root_ / "Applications/Cindral.app"; }
  // The same path that the tools are given: Cindral.app inside a folder next to the destination,
  // named after the destination and the process id.
  fs::path staged() const { return bundle::work_dir(destination(), ::getpid()) / "Cindral.app"; }
};

// The copy reaches the medium while it is still the staged copy, after the tools have made and checked it: its
// files are flushed (none of the old copy's, which an exchange would have put at the staged path), then it is put in
// place and the source goes.
TEST_F(Move, TheCopyIsFlushedBeforeItIsPutInPlace) {
  EXPECT_TRUE(relocate::first_open(at(Place::downloads), at(Place::downloads)));
  const auto flushed = synced();
  // This check alone would not settle the order. After an exchange the old copy would lie at the
  // staged path, with an executable of the same name, so the check for "old-only" is needed too.
  EXPECT_NE(std::find(flushed.begin(), flushed.end(), (staged() / "Contents/MacOS/cindral").string()), flushed.end());
  EXPECT_TRUE(std::none_of(flushed.begin(), flushed.end(), [](const std::string& p) { return p.ends_with("old-only"); }));
  EXPECT_EQ(test_support::read_file(destination() / "Contents/MacOS/cindral"), "mine");
  EXPECT_FALSE(fs::exists(at(Place::downloads)));
}

// A copy that cannot be flushed is not put in place and the source stays: the flush comes after the copy, the
// signature check and the quarantine removal, and before anything is replaced or removed.
TEST_F(Move, ACopyThatCannotBeFlushedReplacesNothing) {
  // Lets one flush fail; the alert expected below shows that the failure comes back as EIO.
  machine::edit([](machine::Scenario& s) { s.faults.sync_failures = 1; });
  fs::remove(root_ / "tools.log");
  EXPECT_FALSE(relocate::first_open(at(Place::downloads), at(Place::downloads)));
  // No tool is named in the brackets because the failure comes from a system call. The text is
  // taken from the system's error category, so the test does not depend on its wording.
  EXPECT_EQ(alerts(), (std::vector<std::string>{
                          kAsk, "Couldn't move Cindral (" + std::error_code(EIO, std::system_category()).message() +
                                    "). Drag it to Applications yourself."}));
  // All three steps on the staged copy have run, but the open has not, so the failure falls
  // between the quarantine removal and the hand-over.
  EXPECT_EQ(tool_runs(), fill(std::vector<std::string>{kReadInstalled, kReadRunning, kMoveTools[0], kMoveTools[1],
                                                       kMoveTools[2]}));
  // Both copies are as they were before the start, and the work folder is gone, so a later start
  // can try the move again.
  EXPECT_EQ(test_support::read_file(destination() / "Contents/MacOS/cindral"), "installed");
  EXPECT_EQ(test_support::read_file(at(Place::downloads) / "Contents/MacOS/cindral"), "mine");
  EXPECT_FALSE(fs::exists(bundle::work_dir(destination(), ::getpid())));
}

TEST_F(FirstOpen, TheMarkerHoldsOneLinePerDeclinedPath) {
  // The newline is the separator, so a space in a path needs no escaping.
  relocate::remember(marker(), "/a/Cindral.app");
  relocate::remember(marker(), "/b c/Cindral.app");
  EXPECT_EQ(test_support::read_file(marker()), "/a/Cindral.app\n/b c/Cindral.app\n");
  EXPECT_TRUE(relocate::declined(marker(), "/b c/Cindral.app"));
  // The trailing slash is enough to make it a different entry. same_path is more lenient and
  // treats "/a//b/" and "/a/b" as equal.
  EXPECT_FALSE(relocate::declined(marker(), "/a/Cindral.app/"));  // byte for byte
  // A marker that does not exist reads as an empty one: nothing was declined.
  EXPECT_FALSE(relocate::declined(home_ / "missing", "/a/Cindral.app"));
}

TEST_F(FirstOpen, ALinkAtTheMarkerIsNeitherFollowedNorWrittenAndTheStartGoesOn) {
  const fs::path target = home_ / "someone else's file";
  for (const bool target_exists : {true, false}) {
    SCOPED_TRACE(target_exists ? "link to a file" : "dangling link");
    fs::remove(target);
    // Removes the link of the previous pass, not what it points to, which is why the target is
    // removed separately above.
    fs::remove(marker());
    if (target_exists) std::ofstream(target) << "kept\n";
    fs::create_directories(marker().parent_path());
    fs::create_symlink(target, marker());
    make_bundle(at(Place::downloads), "mine");
    machine::edit([](machine::Scenario& s) { s.alert_answers = {1001}; });  // "Don't Move"
    // The refusal cannot be recorded, yet the start goes on from the present place without a
    // hand-over.
    EXPECT_FALSE(relocate::first_open(at(Place::downloads), at(Place::downloads)));
    // The link has not been replaced by a regular file either.
    EXPECT_TRUE(fs::is_symlink(marker()));
    if (target_exists) {
      EXPECT_EQ(test_support::read_file(target), "kept\n");
    } else {
      // Creating a file through a dangling link would make the target appear, so its absence shows
      // that the link was not followed. symlink_status looks at the path itself.
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    }
  }
}

// The marker is appended to from start to start: a hard link planted at its path to another file is left alone,
// and the other file keeps its content and mode.
TEST_F(FirstOpen, AHardLinkAtTheMarkerIsNotWrittenThrough) {
  // To a file type check a hard link is an ordinary regular file, so refusing symbolic links would
  // not be enough to protect the other file.
  fs::create_directories(marker().parent_path());
  const test_support::OthersFile other(home_ / "someone else's file");
  other.link_at(marker());
  relocate::remember(marker(), "/a/Cindral.app");
  EXPECT_EQ(other.now(), other.made());
  // The refused write left no entry, so the user will be asked again instead of the other file
  // being changed.
  EXPECT_FALSE(relocate::declined(marker(), "/a/Cindral.app"));
}

// A marker another user could have written is neither obeyed nor added to: one in a support folder open to others,
// and one of someone else's. Under a umask of 000 the marker made is still closed to others' writes.
TEST_F(FirstOpen, AMarkerAnotherUserCouldHaveWrittenIsNeitherReadNorWritten) {
  const std::string declined_path = "/a/Cindral.app";
  const fs::path folder = marker().parent_path();
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  // Each plant runs after the marker has been written, since it changes the access to something
  // that exists. Giving the file to another user takes root's rights on Unix systems.
  const Case cases[] = {
      {"support folder open to others", [&] { fs::permissions(folder, fs::perms::all); }},
      {"marker of another user",
       [&] { ASSERT_EQ(::chown(marker().c_str(), test_support::kOtherUser, test_support::kOtherUser), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each pass with a new folder, so that the open permissions of the first case do not
    // carry over into the second.
    fs::remove_all(home_ / "Library");
    fs::create_directories(folder);
    // The marker does list the path, so a false answer below can come just from refusing the file,
    // not from a missing entry.
    test_support::write_file(marker(), declined_path + "\n");
    c.plant();
    EXPECT_FALSE(relocate::declined(marker(), declined_path));
    relocate::remember(marker(), "/b/Cindral.app");
    // The content is unchanged, so the new path was neither appended nor written to a fresh marker
    // in its place.
    EXPECT_EQ(test_support::read_file(marker()), declined_path + "\n");
  }
  // With the whole Library folder gone, remember has to create the folders as well as the marker.
  fs::remove_all(home_ / "Library");
  // The umask belongs to the whole process, so the old one is put back straight after the call.
  // With 000 it takes away no permission bits, and 0644 must come from the code that creates the
  // file.
  const mode_t old = ::umask(0);
  relocate::remember(marker(), declined_path);
  ::umask(old);
  EXPECT_EQ(test_support::mode_of(marker()), 0644u);
  // Counterpart of the refusals above: a marker made by this user in a folder of the proper kind
  // is read.
  EXPECT_TRUE(relocate::declined(marker(), declined_path));
}

// Only a regular file at the marker's path is read: what a link points to does not count, and a FIFO planted
// there must not hold up the start waiting for a writer.
TEST_F(FirstOpen, OnlyARegularFileAtTheMarkerIsRead) {
  const std::string declined_path = "/a/Cindral.app";
  const fs::path listing = home_ / "a listing";
  // Holds the very line that is looked up, so following the link would give true.
  std::ofstream(listing) << declined_path << "\n";
  fs::create_directories(marker().parent_path());
  fs::create_symlink(listing, marker());
  EXPECT_FALSE(relocate::declined(marker(), declined_path));
  fs::remove(marker());
  ASSERT_EQ(::mkfifo(marker().c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and there is none. The time limit
  // turns such a wait into a failed test instead of a hanging one.
  EXPECT_FALSE(test_support::call_within([&] { return relocate::declined(marker(), declined_path); },
                                         test_support::kPatience, "reading a FIFO at the marker"));
}

// The numbers are the dot-separated components in order; none means that the text is not accepted
// as a version.
struct VersionCase {
  const char* text;
  std::optional<std::vector<std::uint32_t>> numbers;
};

TEST_F(FirstOpen, VersionsAreReadThroughPlutil) {
  // White space around the text and one plus before a component are accepted; an empty component
  // is not. A component has to fit 32 bits: 4294967295 is the largest, and 4294967296 is refused
  // rather than wrapped to 0.
  const VersionCase cases[] = {{"0.10.0", {{0, 10, 0}}}, {" 1.2 ", {{1, 2}}},       {"+1.+2.3", {{1, 2, 3}}},
                               {"1.2.x", std::nullopt},  {"1..2", std::nullopt},    {"", std::nullopt},
                               {"4294967295", {{4294967295u}}}, {"4294967296", std::nullopt}};
  for (const auto& c : cases) {
    const fs::path b = make_bundle(root_ / "v/Cindral.app", "x", false, c.text);
    EXPECT_EQ(relocate::version(b), c.numbers) << c.text;
  }
  // A bundle that is not there gives no version, the same result as unreadable text.
  EXPECT_EQ(relocate::version(root_ / "missing.app"), std::nullopt);
}

TEST(VersionText, WhiteSpaceIsUnicodesAndTheTextMustBeUtf8) {
  const VersionCase cases[] = {{"\u00a01.2\u2007\n", {{1, 2}}}, {"\u30003", {{3}}}, {"1.2\xff", std::nullopt},
                               {"1. 2", std::nullopt},          {"++1", std::nullopt}, {"-1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(relocate::parse_version(c.text), c.numbers) << c.text;
}

TEST_F(FirstOpen, KeepsInstalledComparesVersionsInOrder) {
  struct Case {
    std::optional<std::string> installed, running;
    bool keeps;
  };
  // Components compare as numbers: 0.10.0 beats 0.9.5 because 10 is above 9, although as text it
  // would sort first. When one version is the beginning of the other, the longer is newer, so
  // 1.2.0 beats 1.2. Equal versions keep the installed copy. An unreadable installed version is
  // replaced, while an unreadable running one does not replace a readable installed copy.
  const Case cases[] = {{"0.10.0", "0.9.5", true}, {"0.9.5", "0.10.0", false}, {"1.2.0", "1.2", true},
                        {"1.2", "1.2.0", false},   {"0.5.0", "0.5.0", true},   {"1.2.x", "0.1", false},
                        {"0.1", "1.2.x", true},    {std::nullopt, "0.1", false}};
  for (const auto& c : cases) {
    // Without this, the row with nothing installed would find the bundle of the row before it.
    fs::remove_all(root_ / "i");
    fs::remove_all(root_ / "r");
    if (c.installed) make_bundle(root_ / "i/Cindral.app", "x", false, *c.installed);
    make_bundle(root_ / "r/Cindral.app", "x", false, *c.running);
    EXPECT_EQ(relocate::keeps_installed(root_ / "i/Cindral.app", root_ / "r/Cindral.app"), c.keeps)
        << c.installed.value_or("none") << " vs " << *c.running;
  }
}

TEST(Relocate, PathsCompareByComponent) {
  // Doubled and trailing slashes do not count, but a component must match as a whole: "b" is not
  // equal to "bc" although it begins it.
  EXPECT_TRUE(relocate::same_path("/a//b/", "/a/b"));
  EXPECT_FALSE(relocate::same_path("/a/b", "/a/bc"));
  // The length is given because a plain literal would end at the zero byte. Text with a zero byte
  // inside becomes empty as a whole, not cut down to "a".
  EXPECT_EQ(relocate::ns(std::string("a\0b", 3)), "");
  EXPECT_EQ(relocate::ns("Don't Move"), "Don't Move");
}

}  // namespace
