// Finding and cleaning MediaMTX files left by dead instances.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "core/direct/orphans.h"
#include "test_support/bounded_thread.h"
#include "test_support/poll.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using direct::Orphan;
using test_support::TempDir;
using test_support::write_file;

// Leftover configuration files are matched to dead processes by the id in their names, and the
// number in the .pid file beside each one names the child to stop. Parsing is checked alone first.
// The scan and the cleaning then run over real files in a temporary folder, with a lambda or
// FakeJob deciding which ids are alive, so no real process is touched. Id 10 is passed as the
// caller's own in the scan and cleaning tests.
TEST(DirectOrphans, ParsesProcessIds) {
  struct Case {
    const char* text;
    std::optional<uint32_t> pid;
  } cases[] = {
      {"123", 123u}, {"+7", 7u}, {"0", 0u}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {" 1", std::nullopt}, {"1a", std::nullopt},
      {"0x10", std::nullopt}, {"++1", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  // The upper bound is exact: 4294967295 still parses, while 4294967296 gives nothing instead of
  // wrapping to 0.
  for (const auto& c : cases) EXPECT_EQ(direct::parse_pid(c.text), c.pid) << c.text;

  EXPECT_EQ(direct::owner_of("mediamtx-123.yml"), 123u);
  EXPECT_EQ(direct::owner_of("mediamtx-+5.yml"), 5u);
  // The whole name has to match, so an extra prefix or suffix around a valid name also
  // disqualifies it.
  for (const char* ignored : {"mediamtx-abc.yml", "mediamtx-.yml", "mediamtx-123.yaml", "mediamtx-123.pid",
                              "xmediamtx-123.yml", "mediamtx-123.yml.tmp", "config.json"})
    EXPECT_EQ(direct::owner_of(ignored), std::nullopt) << ignored;
}

/// A process-ownership checker that knows which ids are alive and records what it was asked to stop.
struct FakeJob {
  std::set<uint32_t> living;
  mutable std::vector<std::pair<uint32_t, std::string>> stopped;
  bool alive(uint32_t pid) const { return living.count(pid) != 0; }
  // The path is copied into a string because the view need not outlive the call.
  void kill_if_ours(uint32_t pid, std::string_view path) const { stopped.emplace_back(pid, std::string(path)); }
};

TEST(DirectOrphans, FindsDeadOwnersAndTheirChildren) {
  TempDir dir;
  write_file(dir.path() / "mediamtx-123.yml", "x");
  write_file(dir.path() / "mediamtx-123.pid", "456\n");
  write_file(dir.path() / "mediamtx-124.yml", "x");  // no pid file
  write_file(dir.path() / "mediamtx-125.yml", "x");
  write_file(dir.path() / "mediamtx-125.pid", "not a number");
  write_file(dir.path() / "mediamtx-126.yml", "x");
  // parse_pid refuses " 1", so the scan has to strip surrounding blanks before parsing; this file
  // then yields 789.
  write_file(dir.path() / "mediamtx-126.pid", "  +789  ");
  write_file(dir.path() / "mediamtx-10.yml", "x");  // ourselves
  write_file(dir.path() / "mediamtx-10.pid", "11");
  write_file(dir.path() / "mediamtx-20.yml", "x");  // a living owner
  write_file(dir.path() / "mediamtx-20.pid", "21");
  write_file(dir.path() / "mediamtx-abc.yml", "x");
  write_file(dir.path() / "mediamtx-.yml", "x");
  write_file(dir.path() / "mediamtx-123.yaml", "x");
  write_file(dir.path() / "mediamtx-127.yml", "x");
  ASSERT_EQ(::mkfifo((dir.path() / "mediamtx-127.pid").c_str(), 0600), 0);  // nobody writes: not waited on

  // Opening a FIFO for reading normally blocks until a writer appears, so the scan runs under a
  // time limit and a hang becomes a failure.
  auto found = test_support::call_within(
      [&] { return direct::orphans(dir.path(), 10, [](uint32_t pid) { return pid == 20; }); },
      test_support::kPatience, "the orphan scan");
  // Directory iteration has no defined order, so the result is sorted by owner before comparing.
  std::sort(found.begin(), found.end(), [](const Orphan& a, const Orphan& b) { return a.owner < b.owner; });
  // An absent, unparsable or FIFO pid file still leaves the owner reported, only without a child.
  EXPECT_EQ(found, (std::vector<Orphan>{{123, 456u}, {124, std::nullopt}, {125, std::nullopt}, {126, 789u},
                                        {127, std::nullopt}}));
  EXPECT_TRUE(direct::orphans(dir.path() / "missing", 10, [](uint32_t) { return false; }).empty());
}

TEST(DirectOrphans, CleaningStopsOnlyThroughTheOwnershipTestThenRemovesBothFiles) {
  TempDir dir;
  write_file(dir.path() / "mediamtx-123.yml", "x");
  write_file(dir.path() / "mediamtx-123.pid", "456\n");
  write_file(dir.path() / "mediamtx-124.yml", "x");
  write_file(dir.path() / "mediamtx-10.yml", "x");
  write_file(dir.path() / "mediamtx-20.yml", "x");
  write_file(dir.path() / "mediamtx-abc.yml", "x");
  FakeJob job;
  job.living = {20};
  direct::clean_orphans(direct::Folder{dir.path(), false}, job, 10);

  ASSERT_EQ(job.stopped.size(), 1u);
  // The process to stop is the child 456, not the owner 123, and the configuration path goes along
  // for the ownership test.
  EXPECT_EQ(job.stopped[0], std::make_pair(456u, (dir.path() / "mediamtx-123.yml").string()));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  // 124 had no child to stop, yet its file is gone too.
  EXPECT_EQ(left, (std::set<std::string>{"mediamtx-10.yml", "mediamtx-20.yml", "mediamtx-abc.yml"}));
}

TEST(DirectOrphans, LeavesAnUntrustedPrivateFolderAlone) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);  // open to everyone
  write_file(dir.path() / "mediamtx-123.yml", "x");
  write_file(dir.path() / "mediamtx-123.pid", "456");
  FakeJob job;
  // The flag is true here, unlike in the previous test, and with the folder open to everyone
  // nothing is stopped or deleted.
  direct::clean_orphans(direct::Folder{dir.path(), true}, job, 10);
  EXPECT_TRUE(job.stopped.empty());
  EXPECT_TRUE(fs::exists(dir.path() / "mediamtx-123.yml"));
}

}  // namespace
