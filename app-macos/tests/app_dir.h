// A folder of its own for one run of the built program: its home, settings file, scenario and a stand-in root
// with the stand-in macOS tools, removed afterwards.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support/poll.h"
#include "test_support/temp_dir.h"
#include "test_support/build_paths.h"

namespace testing_support {

/// An invite of the form the development service accepts.
inline constexpr const char* kInvite = "abcdefghijklmnopqrstuvwxyz";

/// `env` for a program whose way out is timed. ThreadSanitizer sleeps a second inside the exit itself, to catch
/// races there; the bound measured is the program's own, so an instrumented program is started without that sleep.
inline std::vector<std::string> timed_exit(std::vector<std::string> env) {
  if (const char* tsan = std::getenv("TSAN_OPTIONS")) {
    env.push_back(std::string("TSAN_OPTIONS=") + tsan + ":atexit_sleep_ms=0");
  }
  return env;
}

class AppDir {
  test_support::TempDir dir_;  // first: `path` refers into it

 public:
  explicit AppDir(const std::string& name) : dir_("cindral-app-" + name), path(dir_.path()) {
    std::filesystem::create_directories(path / "home");
    const std::string install =
        "'" + std::string(CINDRAL_SUPPORT_BIN) + "/standin-tools' install '" + (path / "root").string() + "'";
    EXPECT_EQ(std::system(install.c_str()), 0);
    scenario_ = std::filesystem::path(CINDRAL_SOURCE_DIR) / "test-support/scenarios/desk.json";
  }

  void store_invite(const std::string& invite) const {
    std::ofstream(path / "config.json") << nlohmann::json{{"invite", invite}}.dump() << "\n";
  }
  std::string settings() const { return test_support::read_file(path / "config.json"); }

  /// Runs the program on a changed copy of the usual scenario.
  void change_scenario(const std::function<void(nlohmann::json&)>& change) {
    auto scenario = nlohmann::json::parse(test_support::read_file(scenario_));
    change(scenario);
    scenario_ = path / "scenario.json";
    std::ofstream(scenario_) << scenario.dump();
  }

  /// The program's environment against a service at `server`; the media server is unreachable unless given.
  std::vector<std::string> env(const std::string& server, const std::string& rtsps = "127.0.0.1:1") const {
    return {"TESSARO_SERVER=" + server,
            "TESSARO_RTSPS=" + rtsps,
            "TESSARO_CONFIG=" + (path / "config.json").string(),
            "TESSARO_FFMPEG=/usr/bin/ffmpeg",
            "HOME=" + (path / "home").string(),
            "CINDRAL_STANDIN_ROOT=" + (path / "root").string(),
            "CINDRAL_STANDIN_SCENARIO=" + scenario_.string()};
  }

  /// An application bundle holding the built program (a hard link where the folders share a file system), in the
  /// folder or in `under` below it ("home/Applications": installed); the path of its executable.
  std::filesystem::path bundle(const std::filesystem::path& under = {}) const {
    const std::filesystem::path exe = path / under / "Cindral.app/Contents/MacOS/cindral";
    std::filesystem::create_directories(exe.parent_path());
    const std::filesystem::path built = std::filesystem::path(CINDRAL_BINARY_DIR) / "app-macos/cindral";
    std::error_code ec;
    std::filesystem::create_hard_link(built, exe, ec);
    if (ec) std::filesystem::copy_file(built, exe);
    return exe;
  }

  /// What the stand-in tools were asked, one record a run; waits (within a generous limit) for `want` records,
  /// since nobody waits for some tools (the browser opener).
  std::vector<nlohmann::json> tools_log(std::size_t want = 0) const {
    std::vector<nlohmann::json> lines;
    test_support::poll_until(
        [&] {
          lines.clear();
          std::istringstream in(test_support::read_file(path / "root/tools.log"));
          for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
          return lines.size() >= want;
        },
        test_support::kPatience, std::chrono::milliseconds(10));
    return lines;
  }

  const std::filesystem::path& path;

 private:
  std::filesystem::path scenario_;
};

}  // namespace testing_support
