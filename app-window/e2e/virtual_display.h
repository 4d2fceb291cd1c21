// A private X display for one test: an Xvfb server that picks a free display number itself (-displayfd), listens
// on its local socket only (no TCP, so no other host can reach it and no authority file is needed), with one fixed
// screen. Killed at the end; the start waits a bounded time.
#pragma once

#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/util/process.h"
#include "core/util/unique_fd.h"

namespace e2e {

class VirtualDisplay {
 public:
  static constexpr const char* kScreen = "1280x800x24";

  /// Starts the server, its messages going to `log`. `ok()` tells whether it is ready; `error()` why not.
  explicit VirtualDisplay(const std::filesystem::path& log) {
    auto ready = util::make_pipe();
    if (!ready.ok()) {
      error_ = "no pipe: " + ready.error().message();
      return;
    }
    util::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    util::UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // The number comes back on descriptor 3 of the server.
    util::SpawnOptions options{
        .argv = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", kScreen, "-noreset"},
        .fds = {null.get(), out.get(), out.get(), ready.value().write.get()},
        .die_with_parent = true};
    auto spawned = util::spawn_process(options);
    if (!spawned.ok()) {
      error_ = "cannot start Xvfb: " + spawned.error().message();
      return;
    }
    server_ = std::move(spawned).value();
    ready.value().write.reset();

    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos) {
      if (util::read_some(ready.value().read.get(), deadline, number) != util::ReadOutcome::data) {
        error_ = "Xvfb gave no display number within 20 s (see " + log.string() + ")";
        return;
      }
    }
    name_ = ":" + number.substr(0, number.find('\n'));
  }

  ~VirtualDisplay() {
    if (server_.pid() > 0 && !server_.status()) {
      (void)server_.signal(SIGTERM);
      if (!server_.wait_for(std::chrono::seconds(5))) (void)server_.kill();
    }
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  bool ok() const { return !name_.empty(); }
  const std::string& error() const { return error_; }
  /// The value for DISPLAY, e.g. ":3".
  const std::string& name() const { return name_; }

 private:
  util::Process server_;
  std::string name_, error_;
};

}  // namespace e2e
