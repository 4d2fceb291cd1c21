// The fixed macOS paths and the stand-in tools installed under the stand-in root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "standin/paths.h"
#include "standin/posix.h"
#include "support.h"
#include "test_support/temp_dir.h"
#include "test_support/build_paths.h"

namespace standin {
namespace {

namespace fs = std::filesystem;

// The status stays -1 when a pipe or the child could not be made, when a signal ended the child or
// when it outlived the wait; otherwise it is the exit code.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a macOS tool path the way the product does: by its macOS name, through posix::execvpe.
Ran run(const std::string& mac_tool, std::vector<std::string> args, const std::string& input = "") {
  auto in = util::make_pipe();
  auto out = util::make_pipe();
  auto err = util::make_pipe();
  if (!in || !out || !err) return {};
  args.insert(args.begin(), mac_tool);
  auto child = util::spawn_process({.argv = std::move(args),
                                    .fds = {in->read.get(), out->write.get(), err->write.get()},
                                    .exec = posix::execvpe});
  // The child holds its own copies of these ends. Were the parent's write ends left open, the
  // reads below would never see end of file and the loop would end only by its poll timeout.
  in->read.reset();
  out->write.reset();
  err->write.reset();
  Ran r;
  if (!child) return r;
  // All input goes in before any output is read, so it has to be short enough for the pipe's
  // buffer.
  [[maybe_unused]] auto n = write(in->write.get(), input.data(), input.size());
  // Closing gives the tool its end of input; one that reads stdin to the end, as pbcopy does,
  // would otherwise wait on.
  in->write.reset();
  // Both outputs are drained together, so a child that fills one pipe is not stuck while the other
  // is being read.
  pollfd fds[2] = {{out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  for (int open = 2; open > 0;) {
    // The ten seconds bound each wait, not the whole run; on a timeout or error the text gathered
    // so far is kept.
    if (poll(fds, 2, 10000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe with nothing left in it may report POLLHUP alone, and the read must still
      // happen to find the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, std::size_t(n));
      } else {
        // poll skips negative descriptors, so a finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  const auto status = child->wait_for(std::chrono::seconds(10));
  r.status = status && status->exited ? status->code : -1;
  return r;
}

class Tools : public ::testing::Test {
 protected:
  // The root is set anew for each test, so one left by an earlier test does not matter. A failed
  // install is fatal here, and the test's body is then not run.
  void SetUp() override {
    paths::set_root(root_);
    const std::string program = std::string(CINDRAL_SUPPORT_BIN) + "/standin-tools";
    ASSERT_EQ(run_install(program), 0);
  }

  int run_install(const std::string& program) {
    return testing::exit_code({.argv = {program, "install", root_.string(), "/bin/true"}});
  }

  // Gives one JSON value per line, in the order written; a missing file gives an empty list, and a
  // malformed line throws and fails the test.
  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(root_ / "tools.log");
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  // Replaces an existing file and makes its parent directories. The stream is a temporary, so the
  // text is flushed and closed before the next tool runs. Within the fixture this name hides the
  // POSIX write that run() uses.
  void write(const fs::path& p, const std::string& text) const {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  test_support::TempDir dir_{"standin-root"};
  // Initialised from dir_, so it must stay declared after it.
  const fs::path root_ = dir_.path();
};

TEST(Paths, FixedMacPathsMoveUnderTheRootAndBack) {
  paths::set_root("/srv/standin");
  struct Case {
    const char* mac;
    const char* host;
  } cases[] = {
      {"/usr/bin/open", "/srv/standin/usr/bin/open"},
      {"/usr/bin//xattr", "/srv/standin/usr/bin/xattr"},
      {"/usr/bin/plutil", "/srv/standin/usr/bin/plutil"},
      {"/opt/homebrew/bin/ffmpeg", "/srv/standin/opt/homebrew/bin/ffmpeg"},
      {"/Applications", "/srv/standin/Applications"},
      {"/Applications/Cindral.app/Contents/Info.plist", "/srv/standin/Applications/Cindral.app/Contents/Info.plist"},
      {"/usr/bin/env", "/usr/bin/env"},
      {"/Applications2/x", "/Applications2/x"},
      {"/Users/me/Applications/Cindral.app", "/Users/me/Applications/Cindral.app"},
      {"Applications/Cindral.app", "Applications/Cindral.app"},
  };
  // The unchanged cases show the limits: a prefix counts only as whole components (/Applications2
  // stays), only from the start of an absolute path, and /usr/bin is not moved as a whole (env
  // stays).
  for (const auto& c : cases) {
    EXPECT_EQ(paths::host(c.mac), fs::path(c.host)) << c.mac;
  }
  EXPECT_EQ(paths::mac("/srv/standin/Applications/Cindral.app"), fs::path("/Applications/Cindral.app"));
  EXPECT_EQ(paths::mac("/srv/standin/usr/bin/open"), fs::path("/usr/bin/open"));
  // Lying under the root is not enough: a path that matches no fixed macOS path keeps its root.
  EXPECT_EQ(paths::mac("/srv/standin/elsewhere"), fs::path("/srv/standin/elsewhere"));
  EXPECT_EQ(paths::mac("/home/me/x"), fs::path("/home/me/x"));
}

TEST_F(Tools, OpenAndPbcopyRecordWhatTheyWereAsked) {
  write(root_ / "Applications/Cindral.app/Contents/Info.plist", "");
  write(root_ / "Applications/Cindral.app/Contents/MacOS/cindral", "");
  EXPECT_EQ(run("/usr/bin/open", {"-n", "--env", "X_HANDOFF=1", "/Applications/Cindral.app"}).status, 0);
  EXPECT_EQ(run("/usr/bin/open", {"https://example.test/x"}).status, 0);
  const Ran missing = run("/usr/bin/open", {"-n", "/Applications/Gone.app"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("/Applications/Gone.app does not exist"), std::string::npos);
  EXPECT_EQ(run("/usr/bin/pbcopy", {}, "copied text\n").status, 0);

  const auto lines = log();
  // Three open calls and one pbcopy: the open that failed is logged too, which puts pbcopy at
  // index 3.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["tool"], "open");
  EXPECT_EQ(lines[0]["argv"], (nlohmann::json{"/usr/bin/open", "-n", "--env", "X_HANDOFF=1", "/Applications/Cindral.app"}));
  EXPECT_TRUE(lines[0]["stdin"].is_null());
  EXPECT_EQ(lines[3]["tool"], "pbcopy");
  EXPECT_EQ(lines[3]["stdin"], "copied text\n");
  std::ifstream board(root_ / "pasteboard");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(board), {}), "copied text\n");
}

TEST_F(Tools, DittoCopiesAndZipsRoundTrip) {
  const fs::path app = root_ / "src/Cindral.app";
  write(app / "Contents/MacOS/cindral", "#!/bin/sh\n");
  fs::permissions(app / "Contents/MacOS/cindral", fs::perms::owner_all);
  write(app / "Contents/Info.plist", "<plist/>");
  fs::create_symlink("MacOS/cindral", app / "Contents/link");

  ASSERT_EQ(run("/usr/bin/ditto", {app.string(), "/Applications/Cindral.app"}).status, 0);
  EXPECT_TRUE(fs::exists(root_ / "Applications/Cindral.app/Contents/Info.plist"));

  const fs::path zip = root_ / "update.zip";
  // With --keepParent the archive holds the bundle's own name, hence out/Cindral.app after
  // extraction.
  ASSERT_EQ(run("/usr/bin/ditto", {"-c", "-k", "--keepParent", app.string(), zip.string()}).status, 0);
  ASSERT_EQ(run("/usr/bin/ditto", {"-x", "-k", zip.string(), (root_ / "out").string()}).status, 0);
  EXPECT_TRUE(fs::is_regular_file(root_ / "out/Cindral.app/Contents/Info.plist"));
  // is_symlink does not follow the link, so a copy of its target in its place would fail here.
  EXPECT_TRUE(fs::is_symlink(root_ / "out/Cindral.app/Contents/link"));
  EXPECT_EQ(fs::status(root_ / "out/Cindral.app/Contents/MacOS/cindral").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);

  write(root_ / "not.zip", "plain text");
  const Ran bad = run("/usr/bin/ditto", {"-x", "-k", (root_ / "not.zip").string(), (root_ / "out2").string()});
  EXPECT_EQ(bad.status, 1);
  // rfind from position 0 gives 0 only when the text starts with the prefix.
  EXPECT_EQ(bad.err.rfind("ditto: ", 0), 0u);
  EXPECT_EQ(run("/usr/bin/ditto", {(root_ / "nothing").string(), (root_ / "x").string()}).status, 1);
}

TEST_F(Tools, DittoRefusesMembersThatLeaveTheDestination) {
  write(root_ / "p/zz", "x");
  const fs::path zip = root_ / "evil.zip";
  ASSERT_EQ(run("/usr/bin/ditto", {"-c", "-k", "--keepParent", (root_ / "p").string(), zip.string()}).status, 0);
  std::string bytes;
  {
    std::ifstream in(zip, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Both names are four bytes long, so the sizes and offsets stored in the archive still hold. A
  // ZIP repeats each name in its central directory, so every occurrence is replaced. Extracted
  // into dest, "../z" would land at z in the root, which the last check looks for.
  for (std::size_t at; (at = bytes.find("p/zz")) != std::string::npos;) bytes.replace(at, 4, "../z");
  std::ofstream(zip, std::ios::binary) << bytes;
  const Ran r = run("/usr/bin/ditto", {"-x", "-k", zip.string(), (root_ / "dest").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unsafe"), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "z"));
}

TEST_F(Tools, CodesignXattrAndPlutilAnswerLikeTheSystem) {
  const fs::path app = root_ / "Applications/Cindral.app";
  write(app / "Contents/Info.plist",
        "<plist><dict>\n<key>CFBundleShortVersionString</key>\n  <string>0.5.0</string></dict></plist>");
  const Ran unsigned_ = run("/usr/bin/codesign", {"--verify", "--strict", "/Applications/Cindral.app"});
  EXPECT_EQ(unsigned_.status, 1);
  // The message names the bundle by the macOS path it was given, not by its place under the root.
  EXPECT_EQ(unsigned_.err, "/Applications/Cindral.app: code object is not signed at all\n");
  // Signs through the host path the same bundle that was refused above, so the next verify differs
  // only by the signature.
  EXPECT_EQ(run("/usr/bin/codesign", {"-s", "-", app.string()}).status, 0);
  EXPECT_EQ(run("/usr/bin/codesign", {"--verify", "--strict", app.string()}).status, 0);

  EXPECT_EQ(run("/usr/bin/xattr", {"-dr", "com.apple.quarantine", "/Applications/Cindral.app"}).status, 0);
  EXPECT_EQ(run("/usr/bin/xattr", {"-dr", "com.apple.quarantine", "/Applications/None.app"}).status, 1);

  const Ran version = run("/usr/bin/plutil", {"-extract", "CFBundleShortVersionString", "raw", "-o", "-",
                                              "/Applications/Cindral.app/Contents/Info.plist"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "0.5.0\n");
  EXPECT_EQ(run("/usr/bin/plutil", {"-extract", "Nope", "raw", "-o", "-", (app / "Contents/Info.plist").string()}).status, 1);
}

TEST_F(Tools, AScriptFileDecidesTheOutcome) {
  // The first line is the exit status and the rest goes to stderr as it stands, so the tool gives
  // 3 and two lines though Whatever.app was never created.
  write(root_ / "tools-script/codesign", "3\nfirst error line\nsecond\n");
  const Ran r = run("/usr/bin/codesign", {"--verify", "--strict", "/Applications/Whatever.app"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "first error line\nsecond\n");
  // A scripted run is logged as well, and the install in SetUp adds no line of its own.
  EXPECT_EQ(log().size(), 1u);
  EXPECT_TRUE(fs::is_symlink(root_ / "opt/homebrew/bin/ffmpeg"));
}

}  // namespace
}  // namespace standin
