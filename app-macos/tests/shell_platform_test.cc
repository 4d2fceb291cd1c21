// The macOS platform's browser, clipboard and update target, through the stand-in tools.
#include <gtest/gtest.h>

#include <fstream>

#include "mac/platform.h"
#include "standin_tools_fixture.h"

namespace {

namespace fs = std::filesystem;

// The transmitter's start belongs to the transmitter's implementation; these tests never stream.
class TestPlatform final : public platform::MacOs {
 public:
  using MacOs::MacOs;
  std::unique_ptr<platform::Transmitter> start_transmitter(std::shared_ptr<const transmitter::Settings>,
                                                           std::shared_ptr<platform::Job>, protocol::StreamConfig,
                                                           protocol::Encoder, transmitter::StatusSender) override {
    return nullptr;
  }
};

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
