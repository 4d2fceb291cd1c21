// The macOS platform's browser, clipboard and update target, through the stand-in tools.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "mac_platform.h"
#include "shell_output.h"
#include "core/util/unique_fd.h"
#include "standin_tools_fixture.h"
#include "test_support/poll.h"

namespace {

namespace fs = std::filesystem;

using testing_support::TestPlatform;

class Platform : public testing_support::StandinTools {
 protected:
  boost::asio::thread_pool pool_{1};
  TestPlatform mac_{pool_.get_executor()};
};

TEST_F(Platform, OpenUrlStartsOpenWithTheUrlAlone) {
  mac_.open_url("https://example.test/abc#key");
  const auto lines = log(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["tool"], "open");
  EXPECT_EQ(lines[0]["argv"], nlohmann::json({"/usr/bin/open", "https://example.test/abc#key"}));
}

// Standard error sent to a file for the life of the value, as the windowed start sends it into the log.
class StderrInto {
 public:
  explicit StderrInto(const fs::path& file) : saved_(::dup(STDERR_FILENO)) {
    testing_support::settle_standard_streams();
    util::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ::dup2(fd.get(), STDERR_FILENO);
  }
  ~StderrInto() {
    testing_support::settle_standard_streams();
    ::dup2(saved_.get(), STDERR_FILENO);
  }

 private:
  util::UniqueFd saved_;
};

TEST_F(Platform, WhatOpenPrintsAboutTheControlPageReachesTheLogWithoutTheHostKey) {
  const std::string key = "hostkeyhostkeyhostkeyhostk";
  const std::string url = "http://127.0.0.1:9/abcdefghijklmnopqrstuvwxyz#" + key;
  // open names the URL it was given when it fails.
  script("open", 1, "LSOpenURLsWithRole() failed with error -600 for the URL " + url + ".\n");
  const fs::path log_file = root_ / "cindral.log";
  {
    StderrInto into_the_log(log_file);
    mac_.open_url(url);
    // Passed on once open has ended: its line, whole, is the sign that it is all there.
    test_support::poll_until([&] { return test_support::read_file(log_file).find(".\n") != std::string::npos; });
  }
  const std::string logged = test_support::read_file(log_file);
  EXPECT_EQ(logged,
            "LSOpenURLsWithRole() failed with error -600 for the URL "
            "http://127.0.0.1:9/abcdefghijklmnopqrstuvwxyz#***.\n");
  EXPECT_EQ(logged.find(key), std::string::npos);
  EXPECT_EQ(logged.find(url), std::string::npos);
  // open itself still got the whole address.
  EXPECT_EQ(log(1).at(0)["argv"], nlohmann::json({"/usr/bin/open", url}));
}

TEST_F(Platform, CopyTextPipesIntoPbcopy) {
  EXPECT_TRUE(mac_.copy_text("hello ✓"));
  const auto lines = log(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["tool"], "pbcopy");
  EXPECT_EQ(lines[0]["stdin"], "hello ✓");
  std::ifstream in(root_ / "pasteboard");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello ✓");
}

TEST_F(Platform, CopyTextFailsWhenPbcopyFailsOrIsMissing) {
  script("pbcopy", 1, "no pasteboard\n");
  EXPECT_FALSE(mac_.copy_text("x"));
  fs::remove(root_ / "usr/bin/pbcopy");
  EXPECT_FALSE(mac_.copy_text("x"));
}

TEST_F(Platform, UpdateTargetIsTheBundleOrTheExecutable) {
  const fs::path exe = root_ / "Cindral.app/Contents/MacOS/cindral";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "";
  EXPECT_EQ(mac_.update_target(exe), root_ / "Cindral.app");
  const fs::path bare = root_ / "bin/cindral";
  EXPECT_EQ(mac_.update_target(bare), bare);
}

}  // namespace
