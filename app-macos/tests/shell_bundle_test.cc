// Bundle helpers and the update swap and relaunch, with fake bundles in a temporary folder and the stand-in tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "mac/bundle.h"
#include "mac/restart.h"
#include "standin/machine.h"
#include "standin_tools_fixture.h"

namespace {

namespace fs = std::filesystem;

// Returns the file's whole content, newlines included. A file that cannot be opened yields an
// empty string rather than an exception, so a bundle that has gone missing shows up as a failed
// comparison with "old" or "new".
std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Bundles : public testing_support::StandinTools {
 protected:
  // Creates the bundle as well as naming it, so a test calls it once and keeps the path. Calling
  // it again puts "old" back.
  fs::path installed() { return make_bundle(root_ / "Applications/Cindral.app", "old"); }
  // The folder swap_bundle works in when it is called from this process. It carries the process
  // id, so it does not match the folder of a forked child.
  fs::path work() { return bundle::work_dir(root_ / "Applications/Cindral.app", ::getpid()); }
};

TEST_F(Bundles, BundleOfNeedsTheFolderPair) {
  const fs::path b = installed();
  EXPECT_EQ(bundle::bundle_of(b / "Contents/MacOS/cindral"), b);
  EXPECT_EQ(bundle::bundle_of(root_ / "Other.app/Contents/MacOS/cindral"), std::nullopt);  // missing folders
  // Here the folders do exist, which leaves the wrong ending, .bundle instead of .app, as the
  // reason for the refusal.
  fs::create_directories(root_ / "x.bundle/Contents/MacOS");
  EXPECT_EQ(bundle::bundle_of(root_ / "x.bundle/Contents/MacOS/cindral"), std::nullopt);
}

TEST_F(Bundles, ToolFailureTexts) {
  // The error is the tool's path, a colon and the first line of its output. The carriage return
  // before the line break must go too, so "bad signature\r\nmore\n" becomes "bad signature".
  script("codesign", 1, "bad signature\r\nmore\n");
  EXPECT_EQ(bundle::tool("/usr/bin/codesign", {"--verify", "x"}).error(), "/usr/bin/codesign: bad signature");
  // A tool that fails without printing anything still gets a readable text. The exit status 2 is
  // not part of it.
  script("xattr", 2, "");
  EXPECT_EQ(bundle::tool("/usr/bin/xattr", {"-c", "x"}).error(), "/usr/bin/xattr: failed");
  // With the program gone there is no output and no exit status, so the text is the system's
  // message for the failed start.
  fs::remove(root_ / "usr/bin/plutil");
  EXPECT_EQ(bundle::tool("/usr/bin/plutil", {}).error(), "/usr/bin/plutil: No such file or directory");
}

TEST_F(Bundles, WorkDirAndCleanup) {
  const fs::path target = root_ / "Applications/Cindral.app";
  EXPECT_EQ(bundle::work_dir(target, 4711), root_ / "Applications/Cindral.app.4711.dir");
  // Cleanup takes a name made of the bundle's name, a dot, digits and ".dir". The last three names
  // each break one part of that: no number, a letter in the number, another ending. The inner
  // folder makes each one non-empty, so the removal has to be recursive.
  for (const char* name : {"Cindral.app.12.dir", "Cindral.app.99999.dir", "Cindral.app.dir", "Cindral.app.x1.dir",
                           "Cindral.app.12.tmp"}) {
    fs::create_directories(root_ / "Applications" / name / "inner");
  }
  bundle::cleanup(target);
  EXPECT_FALSE(fs::exists(root_ / "Applications/Cindral.app.12.dir"));
  EXPECT_FALSE(fs::exists(root_ / "Applications/Cindral.app.99999.dir"));
  EXPECT_TRUE(fs::exists(root_ / "Applications/Cindral.app.dir"));
  EXPECT_TRUE(fs::exists(root_ / "Applications/Cindral.app.x1.dir"));
  EXPECT_TRUE(fs::exists(root_ / "Applications/Cindral.app.12.tmp"));
}

// The first call finds nothing at the destination and the second finds a bundle there, which
// covers both ways of moving. Both bundles are unsigned and still go in: put_in_place checks no
// signature, that is swap_bundle's part.
TEST_F(Bundles, PutInPlaceRenamesOrSwaps) {
  const fs::path dest = root_ / "Applications/Cindral.app";
  EXPECT_TRUE(bundle::put_in_place(make_bundle(root_ / "a/Cindral.app", "first", false), dest).ok());
  EXPECT_EQ(read(dest / "Contents/MacOS/cindral"), "first");
  const fs::path staged = make_bundle(root_ / "b/Cindral.app", "second", false);
  EXPECT_TRUE(bundle::put_in_place(staged, dest).ok());
  EXPECT_EQ(read(dest / "Contents/MacOS/cindral"), "second");
  EXPECT_FALSE(fs::exists(staged));  // the old bundle, swapped out, is gone
}

// Every file and folder of a bundle, and the bundle itself, as the flushes name them.
std::vector<std::string> tree_of(const fs::path& bundle) {
  // The iterator lists what lies under a folder but not the folder itself, so the bundle's own
  // path is put in first.
  std::vector<std::string> out{bundle.string()};
  for (const auto& entry : fs::recursive_directory_iterator(bundle)) out.push_back(entry.path().string());
  // Directory order is unspecified. Sorting lets two lists be compared by content alone.
  std::sort(out.begin(), out.end());
  return out;
}

// The staged bundle reaches the medium before it is put in place: each of its files and folders, itself and its
// folder are flushed while it still lies where it was staged (after an exchange that path holds the old bundle,
// whose extra file must not be among them); the destination's folder is flushed last.
TEST_F(Bundles, PutInPlaceFlushesTheStagedBundleFirst) {
  const fs::path dest = installed();
  std::ofstream(dest / "Contents/old-only") << "old";
  const fs::path staged = make_bundle(root_ / "b/Cindral.app", "new", false);
  // Taken before the call, because afterwards the new bundle no longer lies at the staged path.
  const auto staged_tree = tree_of(staged);
  // Leaves just the flushes of put_in_place in the journal.
  standin::machine::clear_journal();
  ASSERT_TRUE(bundle::put_in_place(staged, dest).ok());
  auto flushed = synced();
  // The two extra entries are the staged bundle's parent folder and the destination's. This must
  // stop the test on a mismatch, since the lines below take two entries off the end.
  ASSERT_EQ(flushed.size(), staged_tree.size() + 2);
  EXPECT_EQ(flushed.back(), dest.parent_path().string());
  flushed.pop_back();
  EXPECT_EQ(flushed.back(), staged.parent_path().string());
  flushed.pop_back();
  // Only the last two flushes have a fixed place. Within the bundle the order is free, so the
  // remainder is sorted before it is compared.
  std::sort(flushed.begin(), flushed.end());
  EXPECT_EQ(flushed, staged_tree);
  EXPECT_EQ(read(dest / "Contents/MacOS/cindral"), "new");
}

TEST_F(Bundles, AStagedBundleThatCannotBeFlushedIsNotPutInPlace) {
  const fs::path dest = installed();
  const fs::path staged = make_bundle(root_ / "b/Cindral.app", "new", false);
  // One failing flush is enough to stop the move. Both bundles must then still be where they were,
  // with the flush's own EIO handed back as the error.
  standin::machine::edit([](standin::machine::Scenario& s) { s.faults.sync_failures = 1; });
  const auto r = bundle::put_in_place(staged, dest);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::error_code(EIO, std::system_category()));
  EXPECT_EQ(read(dest / "Contents/MacOS/cindral"), "old");
  EXPECT_EQ(read(staged / "Contents/MacOS/cindral"), "new");

  // The update swap puts its bundle in place the same way: nothing is applied, and its work folder and zip go.
  const fs::path zip = zip_of({make_bundle(root_ / "new/Cindral.app", "newer")});
  // Set again so that swap_bundle meets a failure of its own, whatever the first call has used up.
  standin::machine::edit([](standin::machine::Scenario& s) { s.faults.sync_failures = 1; });
  const auto swapped = restart::swap_bundle(dest, zip);
  ASSERT_FALSE(swapped.ok());
  EXPECT_TRUE(std::holds_alternative<ApplyFailure::NotApplied>(swapped.error().kind));
  // The text is the bare system message, without the tool path that a failed codesign or ditto
  // puts in front.
  EXPECT_EQ(swapped.error().text(), std::error_code(EIO, std::system_category()).message());
  EXPECT_EQ(read(dest / "Contents/MacOS/cindral"), "old");
  EXPECT_FALSE(fs::exists(work()));
  EXPECT_FALSE(fs::exists(zip));
}

// Where the file system offers no full flush, the plain one flushes the same files and folders and the bundle is
// put in place; only when that fails too is nothing moved.
TEST_F(Bundles, WithoutAFullFlushThePlainOneIsEnough) {
  struct Case {
    const char* name;
    int plain_failures;
    bool moved;
  };
  for (const Case& c : {Case{"the plain flush works", 0, true}, Case{"the plain flush fails too", 1, false}}) {
    SCOPED_TRACE(c.name);
    // Made anew in each round: the first round leaves "new" at the destination, and the second has
    // to find "old" there.
    const fs::path dest = installed();
    const fs::path staged = make_bundle(root_ / "b/Cindral.app", "new", false);
    // The expected flushes are collected before the call, while the staged tree still exists: the
    // tree and the two parent folders, in sorted order because this test does not look at the
    // sequence.
    auto flushed_tree = tree_of(staged);
    flushed_tree.push_back(staged.parent_path().string());
    flushed_tree.push_back(dest.parent_path().string());
    std::sort(flushed_tree.begin(), flushed_tree.end());
    standin::machine::edit([&](standin::machine::Scenario& s) {
      s.faults.full_sync_unsupported = true;
      // With the full flush unsupported, this count falls on the plain one: 0 lets it through, 1
      // makes its first attempt fail.
      s.faults.sync_failures = c.plain_failures;
    });
    standin::machine::clear_journal();
    const auto r = bundle::put_in_place(staged, dest);
    standin::machine::edit([](standin::machine::Scenario& s) { s.faults.full_sync_unsupported = false; });
    EXPECT_EQ(synced(), std::vector<std::string>{}) << "no full flush went through";
    // Without an argument synced() lists the full flushes, with "fsync" the plain ones.
    auto flushed = synced("fsync");
    std::sort(flushed.begin(), flushed.end());
    if (c.moved) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(flushed, flushed_tree);
      EXPECT_EQ(read(dest / "Contents/MacOS/cindral"), "new");
      EXPECT_FALSE(fs::exists(staged));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), std::error_code(EIO, std::system_category()));
      // A failed flush is not journalled. The empty list therefore also shows that no other file
      // was flushed after the first failure.
      EXPECT_EQ(flushed, std::vector<std::string>{});
      EXPECT_EQ(read(dest / "Contents/MacOS/cindral"), "old");
      EXPECT_EQ(read(staged / "Contents/MacOS/cindral"), "new");
    }
  }
}

TEST_F(Bundles, SwapBundleStagesVerifiesAndSwaps) {
  const fs::path app = installed();
  const fs::path zip = zip_of({make_bundle(root_ / "new/Cindral.app", "new")});
  EXPECT_TRUE(restart::swap_bundle(app, zip).ok());
  EXPECT_EQ(read(app / "Contents/MacOS/cindral"), "new");
  // The zip is consumed as well: swap_bundle removes both its work folder and the download after a
  // success, just as it does after a refusal.
  EXPECT_FALSE(fs::exists(work()));
  EXPECT_FALSE(fs::exists(zip));
}

TEST_F(Bundles, SwapBundleRefusesWhatDoesNotVerify) {
  const fs::path app = installed();
  const fs::path zip = zip_of({make_bundle(root_ / "new/Cindral.app", "new", false)});
  const auto r = restart::swap_bundle(app, zip);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(std::holds_alternative<ApplyFailure::NotApplied>(r.error().kind));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the text is whatever codesign printed.
  EXPECT_EQ(r.error().text().rfind("/usr/bin/codesign: ", 0), 0u) << r.error().text();
  EXPECT_EQ(read(app / "Contents/MacOS/cindral"), "old");
  EXPECT_FALSE(fs::exists(work()));
  EXPECT_FALSE(fs::exists(zip));
}

// Exactly one app is accepted. The two calls run in one process and so share a work folder name,
// which the first must have cleared for the second.
TEST_F(Bundles, SwapBundleCountsTheApps) {
  const fs::path app = installed();
  const fs::path two = zip_of({make_bundle(root_ / "n1/A.app", "a"), make_bundle(root_ / "n2/B.app", "b")});
  EXPECT_EQ(restart::swap_bundle(app, two).error().text(), "the download holds 2 apps");
  // A folder without the .app ending is unpacked but not counted, which gives 0.
  fs::create_directories(root_ / "empty-src/readme");
  const fs::path none = zip_of({root_ / "empty-src/readme"});
  EXPECT_EQ(restart::swap_bundle(app, none).error().text(), "the download holds 0 apps");
  EXPECT_EQ(read(app / "Contents/MacOS/cindral"), "old");
  EXPECT_FALSE(fs::exists(work()));
}

TEST_F(Bundles, SwapBundleSkipsUnreadableEntriesAndListsOn) {
  const fs::path app = installed();
  const fs::path zip = zip_of({make_bundle(root_ / "new/Cindral.app", "new")});
  // The unpacked folder's listing starts with two entries that cannot be read.
  standin::machine::edit([&](standin::machine::Scenario& s) { s.unreadable_entries[work().string()] = 2; });
  // Success needs both halves: the listing goes on past the two bad entries to the app, and they
  // are not counted as apps, which would have made 3.
  EXPECT_TRUE(restart::swap_bundle(app, zip).ok());
  standin::machine::edit([](standin::machine::Scenario& s) { s.unreadable_entries.clear(); });
  EXPECT_EQ(read(app / "Contents/MacOS/cindral"), "new");
  EXPECT_FALSE(fs::exists(work()));
}

TEST_F(Bundles, SwapBundleReportsANonZip) {
  const fs::path app = installed();
  const fs::path zip = root_ / "download.zip";
  std::ofstream(zip) << "not a zip";
  const auto r = restart::swap_bundle(app, zip);
  // Unpacking is the first step to fail here, so the error carries ditto's path. The useless
  // download is removed all the same.
  EXPECT_EQ(r.error().text().rfind("/usr/bin/ditto: ", 0), 0u) << r.error().text();
  EXPECT_FALSE(fs::exists(zip));
}

TEST_F(Bundles, RelaunchFailureIsNotRestarted) {
  const fs::path app = installed();
  script("open", 3, "");
  // The failure is returned directly and not wrapped in a result, since there is nothing to return
  // after a successful relaunch.
  const ApplyFailure f = restart::relaunch(app);
  EXPECT_TRUE(std::holds_alternative<ApplyFailure::NotRestarted>(f.kind));
  EXPECT_EQ(f.text(), "open exited with exit status: 3");
}

TEST_F(Bundles, ApplyRelaunchesTheNewBundleAndExits) {
  const fs::path app = installed();
  const fs::path zip = zip_of({make_bundle(root_ / "new/Cindral.app", "new")});
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's stand-in root
  // On success apply ends the process, so it runs in a forked child. Its file changes are on disk,
  // where the parent checks them. The work folder is left out, as it bears the child's process id.
  EXPECT_EXIT(restart::apply(app, zip), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read(app / "Contents/MacOS/cindral"), "new");
  const auto lines = log();
  ASSERT_FALSE(lines.empty());
  // The relaunch is the last tool run, after the swap has finished, and it is given the installed
  // path, not the one the bundle was staged at.
  EXPECT_EQ(lines.back()["tool"], "open");
  EXPECT_EQ(lines.back()["argv"],
            nlohmann::json({"/usr/bin/open", "-n", "--env", "TESSARO_UPDATED_FROM=0.5.0", app.string()}));
}

// A path outside a bundle goes another way than swap_bundle. With the new file missing, apply
// returns NotApplied instead of ending the process.
TEST_F(Bundles, BareExecutableSwapFailsWithoutTheDownload) {
  const ApplyFailure f = restart::apply(root_ / "bin/cindral", root_ / "missing");
  EXPECT_TRUE(std::holds_alternative<ApplyFailure::NotApplied>(f.kind));
}

}  // namespace
