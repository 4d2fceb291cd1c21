// The built program end to end: headless start-up against an in-process development service.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service.h"
#include "test_support/temp_dir.h"
#include "util/process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kInvite = "abcdefghijklmnopqrstuvwxyz";

/// The program as a child with its output in files; killed when the test leaves.
class Program {
 public:
  /// `env` holds "NAME=value" settings; no other setting of the program or the stand-in reaches it.
  Program(const fs::path& dir, const std::vector<std::string>& env) : out_(dir / "stdout"), err_(dir / "stderr") {
    auto in = util::make_pipe();
    const util::UniqueFd out(::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const util::UniqueFd err(::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_TRUE(in && out && err);
    if (!in) return;
    util::SpawnOptions options{.argv = {std::string(CINDRAL_BINARY_DIR) + "/app-macos/cindral"},
                               .fds = {in->read.get(), out.get(), err.get()}};
    for (char** e = environ; *e; ++e) {
      const std::string_view var(*e);
      const auto name = std::string(var.substr(0, var.find('=')));
      if (name.starts_with("TESSARO_") || name.starts_with("CINDRAL_STANDIN_")) {
        options.env.emplace_back(name, std::nullopt);
      }
    }
    for (const auto& setting : env) {
      const auto eq = setting.find('=');
      options.env.emplace_back(setting.substr(0, eq), setting.substr(eq + 1));
    }
    auto process = util::spawn_process(options);
    EXPECT_TRUE(process) << process.error().message();
    if (process) process_ = std::move(*process);
    stdin_ = std::move(in->write);
  }

  /// The exit status, or -1 when the program still runs after `limit`.
  int wait(std::chrono::milliseconds limit) {
    const auto status = process_.wait_for(limit);
    if (!status) return -1;
    return status->exited ? status->code : 128 + status->signal;
  }
  pid_t pid() const { return process_.pid(); }
  std::string out() const { return test_support::read_file(out_); }
  std::string err() const { return test_support::read_file(err_); }

 private:
  fs::path out_, err_;
  util::Process process_;
  util::UniqueFd stdin_;
};

class RunE2e : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "home"); }

  void store_invite(const std::string& invite) {
    std::ofstream(dir_ / "config.json") << "{\"invite\":\"" << invite << "\"}\n";
  }

  std::vector<std::string> env(const devsvc::Service& svc) const {
    return {"TESSARO_HEADLESS=1",
            "TESSARO_SERVER=" + svc.base_url(),
            "TESSARO_RTSPS=127.0.0.1:1",
            "TESSARO_CONFIG=" + (dir_ / "config.json").string(),
            "TESSARO_FFMPEG=/usr/bin/ffmpeg",
            "HOME=" + (dir_ / "home").string(),
            "CINDRAL_STANDIN_SCENARIO=" + std::string(CINDRAL_SOURCE_DIR) + "/test-support/scenarios/desk.json"};
  }

  test_support::TempDir temp_{"cindral-run-e2e"};
  const fs::path dir_ = temp_.path();
};

TEST_F(RunE2e, HeadlessSessionRunsUntilTheServiceEndsIt) {
  devsvc::Service svc;
  store_invite(kInvite);
  Program program(dir_, env(svc));

  auto request = svc.wait_for_create_request(20s);
  ASSERT_TRUE(request) << program.err();
  EXPECT_NE(request->body.find(kInvite), std::string::npos);
  ASSERT_TRUE(svc.wait_for_message("hello", 20s)) << program.err();
  ASSERT_TRUE(svc.wait_for_message("inventory", 10s)) << program.err();
  ASSERT_TRUE(svc.wait_for_message("state", 10s)) << program.err();

  svc.send(R"({"type":"ended","reason":"app_closed"})");
  EXPECT_EQ(program.wait(10s), 0) << program.err();
  EXPECT_NE(program.out().find("\nevent {"), std::string::npos) << program.out();
}

TEST_F(RunE2e, SigtermEndsTheSessionWithCodeZero) {
  devsvc::Service svc;
  store_invite(kInvite);
  Program program(dir_, env(svc));
  ASSERT_TRUE(svc.wait_for_message("state", 30s)) << program.err();
  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait(10s), 0) << program.err();
  EXPECT_TRUE(svc.wait_for_message("end", 1s));
}

TEST_F(RunE2e, RejectedInviteIsForgottenAndAskedForAgain) {
  devsvc::Service svc;
  svc.script_create(devsvc::refused(401));
  store_invite(kInvite);
  Program program(dir_, env(svc));
  ASSERT_TRUE(svc.wait_for_create_request(20s)) << program.err();
  // The prompt reads standard input, which stays open and silent: the program waits there.
  std::string out;
  for (int i = 0; i < 250 && out.find("Invite:") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    out = program.out();
  }
  EXPECT_NE(out.find("That invite was not accepted. Paste it again."), std::string::npos) << out;
  EXPECT_NE(out.find("Invite:"), std::string::npos) << out;
  EXPECT_EQ(program.wait(0ms), -1);
  std::ifstream in(dir_ / "config.json");
  std::stringstream saved;
  saved << in.rdbuf();
  EXPECT_EQ(saved.str().find(kInvite), std::string::npos) << saved.str();
}

}  // namespace
