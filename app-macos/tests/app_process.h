// The built program as a child process: its standard streams on pipes, or standard input and output on one raw
// pseudo-terminal, with what it writes collected as it arrives. The child inherits no descriptor but its three
// standard streams and is killed and reaped when the handle goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace testing_support {

/// How to start the program.
struct Launch {
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // "NAME=value", added to ours without TESSARO_* and CINDRAL_STANDIN_* entries
  bool terminal = false;          // standard input and output on a raw pseudo-terminal (no echo, no "\r" added)
  std::filesystem::path exe = std::filesystem::path(CINDRAL_BINARY_DIR) / "app-macos/cindral";
};

class AppProcess {
 public:
  explicit AppProcess(const Launch& launch) {
    int in_child = -1, out_child = -1;
    if (launch.terminal) {
      int master = -1, slave = -1;
      EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
      termios mode{};
      ::tcgetattr(slave, &mode);
      ::cfmakeraw(&mode);
      ::tcsetattr(slave, TCSANOW, &mode);
      ::fcntl(master, F_SETFD, FD_CLOEXEC);
      ::fcntl(slave, F_SETFD, FD_CLOEXEC);
      input_ = out_ = master;
      in_child = out_child = slave;
    } else {
      int in[2], out[2];
      EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
      EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
      in_child = in[0];
      input_ = in[1];
      out_ = out[0];
      out_child = out[1];
    }
    int err[2];
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    err_ = err[0];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_child, 0);
    posix_spawn_file_actions_adddup2(&actions, out_child, 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<std::string> env = launch.env;
    for (char** e = environ; *e; ++e) {
      const std::string_view var(*e);
      if (!var.starts_with("TESSARO_") && !var.starts_with("CINDRAL_STANDIN_")) env.emplace_back(var);
    }
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{launch.exe.string()};
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, launch.exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_child);
    if (out_child != in_child) ::close(out_child);
    ::close(err[1]);
    if (pid_ > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));

    readers_.emplace_back([this] { collect(out_, out_text_); });
    readers_.emplace_back([this] { collect(err_, err_text_); });
  }

  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  ~AppProcess() {
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    stop_ = true;  // children of the program may still hold its output open
    for (auto& t : readers_) t.join();
    close_input();
    for (int fd : {out_, err_, pidfd_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  pid_t pid() const { return pid_; }

  void type(std::string_view bytes) const {
    ASSERT_EQ(::write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  /// Ends the program's standard input; a terminal's stays open while the handle lives.
  void close_input() {
    if (input_ >= 0 && input_ != out_) ::close(std::exchange(input_, -1));
  }
  void signal(int sig) const { ::kill(pid_, sig); }

  /// The exit code (128 + the signal when one ended it), or none while it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (code_) return code_;
    pollfd fd{pidfd_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code_;
  }

  /// True once standard output holds `text` (from byte `from` on), waiting at most `limit`.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit, std::size_t from = 0) const {
    std::unique_lock lock(mutex_);
    return grew_.wait_for(lock, limit, [&] { return out_text_.find(text, from) != std::string::npos; });
  }

  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_text_;
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_text_;
  }

 private:
  void collect(int fd, std::string& into) {
    char buf[8192];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;  // end of the pipe; EIO once nobody holds the terminal's other side
      std::lock_guard lock(mutex_);
      into.append(buf, static_cast<std::size_t>(n));
      grew_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int pidfd_ = -1, input_ = -1, out_ = -1, err_ = -1;
  std::optional<int> code_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable grew_;
  std::string out_text_, err_text_;
  std::vector<std::thread> readers_;
};

}  // namespace testing_support
