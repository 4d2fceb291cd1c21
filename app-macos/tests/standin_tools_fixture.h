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
#include <thread>
#include <vector>

#include "standin/paths.h"
#include "test_support/temp_dir.h"

namespace testing_support {

namespace fs = std::filesystem;

class StandinTools : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::paths::set_root(root_);
    const std::string install = "'" + std::string(CINDRAL_SUPPORT_BIN) + "/standin-tools' install '" + root_.string() + "'";
    ASSERT_EQ(std::system(install.c_str()), 0);
  }

  // The tools' log lines, waiting up to two seconds for at least `want` of them (for tools nobody waits for).
  std::vector<nlohmann::json> log(std::size_t want = 0) const {
    std::vector<nlohmann::json> lines;
    for (int i = 0; i < 200; ++i) {
      lines.clear();
      std::ifstream in(root_ / "tools.log");
      for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
      if (lines.size() >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }

  // The next run of `tool` exits with `status` after writing `err` on standard error.
  void script(const std::string& tool, int status, const std::string& err) const {
    fs::create_directories(root_ / "tools-script");
    std::ofstream(root_ / "tools-script" / tool) << status << "\n" << err;
  }

  test_support::TempDir dir_{"cindral-shell"};
  const fs::path root_ = dir_.path();
};

}  // namespace testing_support
