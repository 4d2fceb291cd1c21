// The programs the application runs, each named by a path of this machine and by a macOS path that the stand-in
// root holds: the start-up's presence check and the start that runs the program agree.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/app/direct_mode.h"
#include "core/runtime/runtime.h"
#include "core/util/result.h"
#include "mac/job.h"
#include "mac/shell/env.h"
#include "mac/tool.h"
#include "mac/transmitter/process.h"
#include "mac_platform.h"
#include "standin_fixture.h"
#include "standin_tools_fixture.h"
#include "test_support/env_guard.h"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;

enum class Named { ffmpeg, mediamtx, tool };

struct ProgramCase {
  const char* name;
  Named program;
  std::string path;  // as the application is given it
  bool there;        // whether a program is at the path (under the root, for a mapped macOS path)
};

class ProgramPaths : public testing_support::StandinTools {
 protected:
  void SetUp() override {
    StandinTools::SetUp();
    // The macOS places where the root holds FFmpeg and MediaMTX; the tools' links are the fixture's.
    hold("/opt/homebrew/bin/ffmpeg", "/usr/bin/ffmpeg");
    hold("/Applications/MediaMTX/mediamtx", standin_test::support_program("mediamtx-standin"));
  }

  // Makes the root hold `program` at the macOS path `mac`.
  void hold(const fs::path& mac, const fs::path& program) const {
    const fs::path at = root_ / mac.relative_path();
    fs::create_directories(at.parent_path());
    fs::create_symlink(program, at);
  }

  // What the start-up makes of the path: FFmpeg is checked before anything runs, a MediaMTX that is not found
  // leaves Direct mode out, and the tools are looked for as the start-up looks for a program.
  bool found(const ProgramCase& c) {
    // FFmpeg is always named, so that the carried one is never written out.
    test_support::EnvGuard vars;
    vars.set("TESSARO_FFMPEG", c.program == Named::ffmpeg ? c.path.c_str() : "/usr/bin/ffmpeg");
    vars.set("TESSARO_MEDIAMTX", c.program == Named::mediamtx ? c.path.c_str() : nullptr);
    const app::Env env = shell::env([](std::string_view) {});
    switch (c.program) {
      case Named::ffmpeg:
        return shell::present(env.ffmpeg);
      case Named::mediamtx:
        return env.mediamtx.has_value();
      case Named::tool:
        return shell::present(c.path);
    }
    return false;
  }

  // Starts the program as the application does, waits until it has done its part (FFmpeg and the tool have
  // exited with status 0, MediaMTX answers its API) and ends it; the failure's text otherwise.
  util::Result<util::Unit> start(const ProgramCase& c) {
    switch (c.program) {
      case Named::ffmpeg:
        return rt_.block_on(ffmpeg_version(c.path));
      case Named::mediamtx:
        return rt_.block_on(mediamtx_answers(c.path));
      case Named::tool: {
        auto open = tool::spawn(c.path, {"https://example.test/"}, {});
        if (!open.ok()) return util::err(open.error().message());
        return exited_well(open.value().wait());
      }
    }
    return util::err("no such program");
  }

  static util::Result<util::Unit> exited_well(const util::Result<util::ExitStatus, std::error_code>& status) {
    if (!status.ok()) return util::err(status.error().message());
    if (status.value() != util::ExitStatus{.exited = true, .code = 0}) return util::err(status.value().describe());
    return util::Unit{};
  }

  // FFmpeg as the transmitter and the encoder probes start it.
  static net::awaitable<util::Result<util::Unit>> ffmpeg_version(std::string path) {
    auto ex = co_await net::this_coro::executor;
    const std::vector<std::string> args{"-hide_banner", "-version"};
    transmitter::process::LineSink progress = [](std::string) { return true; };
    transmitter::process::ErrorSink errors = [](std::string) {};
    auto spawned = transmitter::process::spawn(ex, path, args, std::move(progress), std::move(errors));
    if (!spawned) co_return util::err("could not start FFmpeg: " + spawned.error().message());
    auto status = co_await spawned->child.wait();
    co_return exited_well(status);
  }

  // MediaMTX as Direct mode starts it, with the exec the engine takes from its platform.
  net::awaitable<util::Result<util::Unit>> mediamtx_answers(std::string path) {
    app::DirectStart start{std::make_shared<job::Job>(), path, mac_.exec(), direct::Folder{root_ / "direct"},
                           "tok_en-123", true};
    auto starter = app::direct_starter(rt_.blocking());
    auto started = co_await starter(std::move(start));
    if (!started.ok()) co_return util::err(started.error());
    co_await started.value()->kill();
    co_return util::Unit{};
  }

  runtime::Runtime rt_;
  testing_support::TestPlatform mac_{rt_.blocking()};
};

TEST_F(ProgramPaths, ThePresenceCheckAndTheStartAgree) {
  const std::vector<ProgramCase> cases = {
      {"FFmpeg by a path of this machine", Named::ffmpeg, "/usr/bin/ffmpeg", true},
      {"FFmpeg by a macOS path", Named::ffmpeg, "/opt/homebrew/bin/ffmpeg", true},
      {"FFmpeg by a macOS path the root lacks", Named::ffmpeg, "/Applications/Absent/ffmpeg", false},
      {"MediaMTX by a path of this machine", Named::mediamtx, standin_test::support_program("mediamtx-standin"),
       true},
      {"MediaMTX by a macOS path", Named::mediamtx, "/Applications/MediaMTX/mediamtx", true},
      {"MediaMTX by a macOS path the root lacks", Named::mediamtx, "/Applications/Absent/mediamtx", false},
      {"a system tool by a path of this machine", Named::tool, (root_ / "usr/bin/open").string(), true},
      {"a system tool by its macOS path", Named::tool, tool::kOpen, true},
      {"a system tool by a macOS path the root lacks", Named::tool, "/Applications/Absent/open", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(found(c), c.there) << c.path;
    const auto started = start(c);
    EXPECT_EQ(started.ok(), c.there) << c.path << ": " << (started.ok() ? "started" : started.error());
  }
  // Both tools that started were the stand-in's, run by the path they were given.
  std::vector<std::string> runs;
  for (const auto& line : log(2)) runs.push_back(line["argv"][0]);
  EXPECT_EQ(runs, (std::vector<std::string>{(root_ / "usr/bin/open").string(), tool::kOpen}));
}

}  // namespace
