// A fresh stand-in root with the stand-in macOS tools installed, and the tools' log read back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "mac/bundle.h"
#include "standin/machine.h"
#include "standin/paths.h"
#include "test_support/poll.h"
#include "test_support/temp_dir.h"
#include "test_support/build_paths.h"

namespace testing_support {

namespace fs = std::filesystem;

class StandinTools : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::paths::set_root(root_);
    const std::string install = "'" + std::string(CINDRAL_SUPPORT_BIN) + "/standin-tools' install '" + root_.string() + "'";
    ASSERT_EQ(std::system(install.c_str()), 0);
  }

  // The tools' log lines, once there are at least `want` of them (for tools nobody waits for), or whatever there
  // is when the generous limit runs out. Each run writes its line whole, with one write.
  std::vector<nlohmann::json> log(std::size_t want = 0) const {
    std::vector<nlohmann::json> lines;
    test_support::poll_until(
        [&] {
          lines.clear();
          std::ifstream in(root_ / "tools.log");
          for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
          return lines.size() >= want;
        },
        test_support::kPatience, std::chrono::milliseconds(10));
    return lines;
  }

  // The next run of `tool` exits with `status` after writing `err` on standard error.
  void script(const std::string& tool, int status, const std::string& err) const {
    fs::create_directories(root_ / "tools-script");
    std::ofstream(root_ / "tools-script" / tool) << status << "\n" << err;
  }

  // A bundle X.app/Contents/MacOS/cindral whose executable holds `content`, with `version` as its short version
  // string, signed unless told otherwise.
  fs::path make_bundle(const fs::path& at, const std::string& content, bool sign = true,
                       const std::string& version = "0.6.0") const {
    fs::create_directories(at / "Contents/MacOS");
    std::ofstream(at / "Contents/MacOS/cindral") << content;
    std::ofstream(at / "Contents/Info.plist") << "<plist><dict><key>CFBundleShortVersionString</key><string>"
                                              << version << "</string></dict></plist>";
    if (sign) {
      EXPECT_TRUE(bundle::tool("/usr/bin/codesign", {"-s", "-", at.string()}).ok());
    }
    return at;
  }

  // Zips `bundles` (each kept with its folder name, moved away from where it was) into root/download.zip.
  fs::path zip_of(const std::vector<fs::path>& bundles) const {
    const fs::path staging = root_ / "staging";
    fs::create_directories(staging);
    for (const auto& b : bundles) fs::rename(b, staging / b.filename());
    const fs::path zip = root_ / "download.zip";
    EXPECT_TRUE(bundle::tool("/usr/bin/ditto", {"-c", "-k", staging.string(), zip.string()}).ok());
    fs::remove_all(staging);
    return zip;
  }

  // The tool runs of the log as "tool arg…" lines (the program path left out).
  std::vector<std::string> tool_runs() const {
    std::vector<std::string> out;
    for (const auto& line : log()) {
      std::string run = line["tool"].get<std::string>();
      const auto argv = line["argv"].get<std::vector<std::string>>();
      for (std::size_t i = 1; i < argv.size(); ++i) run += " " + argv[i];
      out.push_back(run);
    }
    return out;
  }

  // The paths flushed to the medium since the journal was last cleared, in order (refused flushes left out), by
  // the full flush or by `what` ("fsync").
  static std::vector<std::string> synced(std::string_view what = "full_fsync") {
    std::vector<std::string> out;
    for (const auto& r : standin::machine::journal())
      if (r.what == what && r.args.size() == 1) out.push_back(r.args[0]);
    return out;
  }

  test_support::TempDir dir_{"cindral-shell"};
  const fs::path root_ = dir_.path();
};

}  // namespace testing_support
