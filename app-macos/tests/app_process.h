// The built program as a child process: its standard streams on pipes, or standard input and output on one raw
// pseudo-terminal, with what it writes collected as it arrives (or, for a stream held, once the test says so).
// Started by util::spawn_process, so it inherits no descriptor but its three standard streams (through the
// launcher when it is to start as a supervisor may leave it: descriptors closed, SIGCHLD ignored); killed and
// reaped when the handle goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/util/process.h"
#include "core/util/unique_fd.h"
#include "test_support/bounded_thread.h"
#include "test_support/poll.h"
#include "test_support/build_paths.h"

extern char** environ;

namespace testing_support {

/// Where the program's standard output goes when it is no terminal.
enum class Output {
  pipe,         // a pipe, read by the test
  reader_gone,  // a pipe whose reading end is closed before the start: every write fails (EPIPE)
  full_device,  // /dev/full: every write fails (ENOSPC)
};

/// How to start the program.
struct Launch {
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // "NAME=value" on top of ours without TESSARO_* and CINDRAL_STANDIN_*; a later
                                  // entry for a name replaces an earlier one; "NAME" alone removes it
  bool terminal = false;          // standard input and output on a raw pseudo-terminal (no echo, no "\r" added)
  std::filesystem::path exe = std::filesystem::path(CINDRAL_BINARY_DIR) / "app-macos/cindral";
  // Streams that nobody reads until `read_held`: a controlling program that stops reading. Their pipes are shrunk
  // to the smallest size, so that a few lines fill them. Pipes only, not the terminal.
  bool hold_out = false, hold_err = false;
  bool held_full = false;  // the held pipes are full from the start: the program's first write there waits
  // As a supervisor may start it (exec carries both over): these of descriptors 0, 1 and 2 closed, SIGCHLD ignored.
  std::vector<int> closed{};
  bool sigchld_ignored = false;
  std::optional<mode_t> umask{};  // the umask it starts with (exec carries it over); none: ours
  Output out = Output::pipe;  // a failing one is not collected
};

/// One of the program's output streams.
enum class Stream { out, err };

class AppProcess {
 public:
  explicit AppProcess(const Launch& launch) {
    util::UniqueFd in_child, out_child;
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
      in_child = util::UniqueFd(slave);
    } else {
      auto in = util::make_pipe(), out = util::make_pipe();
      EXPECT_TRUE(in.ok() && out.ok());
      input_ = in.value().write.release();
      in_child = std::move(in.value().read);
      switch (launch.out) {
        case Output::pipe:
          out_ = out.value().read.release();
          out_child = std::move(out.value().write);
          break;
        case Output::reader_gone:
          out_child = std::move(out.value().write);
          break;
        case Output::full_device:
          out_child = util::UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
          EXPECT_TRUE(out_child);
          break;
      }
    }
    auto err = util::make_pipe();
    EXPECT_TRUE(err.ok());
    err_ = err.value().read.release();
    EXPECT_FALSE(launch.terminal && launch.hold_out) << "a terminal is always read";
    EXPECT_FALSE(launch.out != Output::pipe && launch.hold_out) << "a failing output is never read";
    held_[0] = launch.hold_out;
    held_[1] = launch.hold_err;
    for (const auto stream : {Stream::out, Stream::err}) {
      if (held(stream)) {
        EXPECT_GT(::fcntl(fd_of(stream), F_SETPIPE_SZ, 1), 0);  // rounded up to one page
        if (launch.held_full) fill(stream == Stream::out ? out_child.get() : err.value().write.get());
      }
    }

    util::SpawnOptions options;
    if (!launch.closed.empty() || launch.sigchld_ignored || launch.umask) {
      options.argv = {std::string(CINDRAL_SUPPORT_BIN) + "/launcher"};
      for (const int fd : launch.closed) options.argv.insert(options.argv.end(), {"--close", std::to_string(fd)});
      if (launch.sigchld_ignored) options.argv.insert(options.argv.end(), {"--ignore", std::to_string(SIGCHLD)});
      if (launch.umask) options.argv.insert(options.argv.end(), {"--umask", fmt::format("{:o}", *launch.umask)});
      options.argv.push_back("--");
    }
    options.argv.push_back(launch.exe.string());
    options.argv.insert(options.argv.end(), launch.args.begin(), launch.args.end());
    const int out_fd = out_child ? out_child.get() : in_child.get();
    options.fds = {in_child.get(), out_fd, err.value().write.get()};
    for (char** e = environ; *e; ++e) {
      const std::string_view var(*e);
      if (var.starts_with("TESSARO_") || var.starts_with("CINDRAL_STANDIN_")) {
        options.env.emplace_back(std::string(var.substr(0, var.find('='))), std::nullopt);
      }
    }
    for (const auto& entry : launch.env) {
      const auto eq = entry.find('=');
      const std::string name = entry.substr(0, eq);
      const auto value = eq == std::string::npos ? std::nullopt : std::optional(entry.substr(eq + 1));
      auto same = std::find_if(options.env.begin(), options.env.end(), [&](auto& c) { return c.first == name; });
      if (same != options.env.end()) {
        same->second = value;
      } else {
        options.env.emplace_back(name, value);
      }
    }
    options.die_with_parent = true;
    auto spawned = util::spawn_process(options);
    EXPECT_TRUE(spawned.ok()) << spawned.error().message();
    if (spawned.ok()) process_ = std::move(spawned.value());
    given_[0] = link_of(launch.terminal ? in_child.get() : input_);
    given_[1] = link_of(out_child ? out_ : in_child.get());
    given_[2] = link_of(err_);

    readers_.emplace_back([this] { collect(Stream::out, out_text_); }, "the reader of the program's output");
    readers_.emplace_back([this] { collect(Stream::err, err_text_); }, "the reader of the program's errors");
  }

  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  ~AppProcess() {
    if (!code_) {
      (void)process_.kill();
      (void)process_.wait_for(std::chrono::seconds(10));
    }
    {
      std::lock_guard lock(mutex_);
      stop_ = true;  // children of the program may still hold its output open
      grew_.notify_all();
    }
    for (auto& t : readers_) t.join_within(test_support::kPatience);
    close_input();
    for (int fd : {out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  pid_t pid() const { return process_.pid(); }

  /// What the program's descriptor `fd` (0, 1 or 2) was started with, as /proc names it ("pipe:[…]", "/dev/pts/…"),
  /// whether or not the launcher closed it.
  const std::string& given(int fd) const { return given_[fd]; }

  void type(std::string_view bytes) const {
    ASSERT_EQ(::write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  /// Ends the program's standard input; a terminal's stays open while the handle lives.
  void close_input() {
    if (input_ >= 0 && input_ != out_) ::close(std::exchange(input_, -1));
  }
  void signal(int sig) { (void)process_.signal(sig); }

  /// Starts reading the held streams: what they hold and what follows is collected like the others'.
  void read_held() {
    std::lock_guard lock(mutex_);
    released_ = true;
    grew_.notify_all();
  }

  /// What the program wrote to `stream` that is still in the pipe, unread.
  std::size_t unread(Stream stream) const {
    int bytes = 0;
    return ::ioctl(fd_of(stream), FIONREAD, &bytes) == 0 ? static_cast<std::size_t>(bytes) : 0;
  }
  /// How much the pipe of `stream` holds.
  std::size_t capacity(Stream stream) const {
    const int bytes = ::fcntl(fd_of(stream), F_GETPIPE_SZ);
    return bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
  }

  /// The exit code (128 + the signal when one ended it), or none while it still runs after `limit`. Once it has
  /// exited, `out` and `err` hold everything it wrote to the streams that are read (unless a child of its own keeps
  /// them open for more than five seconds); a held stream is collected once `read_held` has been called.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (!code_) {
      const auto status = process_.wait_for(limit);
      if (!status) return std::nullopt;
      code_ = status->exited ? status->code : 128 + status->signal;
    }
    std::unique_lock lock(mutex_);
    if (reading() > awaited_) {  // once after the exit, and again once the held streams are read
      grew_.wait_for(lock, std::chrono::seconds(5), [&] { return drained_ == reading(); });
      awaited_ = reading();
    }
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
  static std::string link_of(int own_fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(own_fd), ec).string();
  }
  // Writes into the pipe until it takes no more, leaving its descriptor blocking as it was.
  static void fill(int write_end) {
    const int flags = ::fcntl(write_end, F_GETFL);
    ::fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, '.');
    while (::write(write_end, filler.data(), filler.size()) > 0) {
    }
    ::fcntl(write_end, F_SETFL, flags);
  }
  bool held(Stream stream) const { return held_[stream == Stream::out ? 0 : 1]; }
  int fd_of(Stream stream) const { return stream == Stream::out ? out_ : err_; }
  // The readers collecting now: every one but those of the held streams until they are let go. Under mutex_.
  std::size_t reading() const {
    return released_ ? readers_.size() : readers_.size() - std::size_t(held_[0]) - std::size_t(held_[1]);
  }

  void collect(Stream stream, std::string& into) {
    const int fd = fd_of(stream);
    if (fd < 0) {  // a failing output: nothing to collect
      std::lock_guard lock(mutex_);
      ++drained_;
      grew_.notify_all();
      return;
    }
    if (held(stream)) {
      std::unique_lock lock(mutex_);
      grew_.wait(lock, [&] { return released_ || stop_; });
    }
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
    std::lock_guard lock(mutex_);
    ++drained_;
    grew_.notify_all();
  }

  util::Process process_;
  int input_ = -1, out_ = -1, err_ = -1;
  std::string given_[3];
  std::optional<int> code_;
  bool held_[2] = {false, false};  // standard output, standard error
  bool released_ = false;          // the held streams are read (under mutex_)
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable grew_;
  std::string out_text_, err_text_;
  std::size_t drained_ = 0;  // readers that reached the end of their stream
  std::size_t awaited_ = 0;  // readers whose end `wait` has waited for
  std::vector<test_support::BoundedThread> readers_;
};

}  // namespace testing_support
