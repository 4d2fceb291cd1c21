// The built program end to end: headless start-up against an in-process development service.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kInvite = "abcdefghijklmnopqrstuvwxyz";

/// The program as a child with its output in files; killed when the test leaves.
class Program {
 public:
  Program(const fs::path& dir, std::vector<std::string> env) : out_(dir / "stdout"), err_(dir / "stderr") {
    int in[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    stdin_ = in[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (char** e = environ; *e; ++e) {
      const std::string_view var(*e);
      if (!var.starts_with("TESSARO_") && !var.starts_with("CINDRAL_STANDIN_")) env.emplace_back(var);
    }
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string path = std::string(CINDRAL_BINARY_DIR) + "/app-macos/cindral";
    char* argv[] = {path.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdin_);
  }

  /// The exit status, or -1 when the program still runs after `limit`.
  int wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return read(out_); }
  std::string err() const { return read(err_); }

 private:
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path out_, err_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool exited_ = false;
};

class RunE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cindral-run-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override { fs::remove_all(dir_); }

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

  fs::path dir_;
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
