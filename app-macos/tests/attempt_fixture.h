// The fixture of the streaming-attempt tests: one attempt against the fake FFmpeg, publishing straight to a
// loopback port (Direct transport by default, so no relay runs), on the stand-in machine.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>

#include "async_run.h"
#include "core/runtime/task.h"
#include "standin/machine.h"
#include "mac/transmitter/attempt.h"
#include "core/transmitter/policy/warnings.h"
#include "core/util/dispatch.h"
#include "mac/util/sigpipe.h"
#include "test_support/build_paths.h"
#include "test_support/poll.h"

namespace transmitter::policy {

// Readable failures: the kind and its text.
inline void PrintTo(const Ended& e, std::ostream* os) {
  *os << std::visit(util::overloaded{
                        [](const Ended::Stopped&) -> std::string { return "Stopped"; },
                        [](const Ended::SourceGone&) -> std::string { return "SourceGone"; },
                        [](const Ended::CertificateMismatch&) -> std::string { return "CertificateMismatch"; },
                        [](const Ended::NetworkDown&) -> std::string { return "NetworkDown"; },
                        [](const Ended::Crashed& crash) { return "Crashed \"" + crash.text + "\""; },
                    },
                    e.kind);
}

}  // namespace transmitter::policy

namespace attempt_test {

namespace net = boost::asio;
using transmitter::Status;
using transmitter::policy::Ended;

inline int open_descriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

inline bool no_children_left() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

struct Attempt : testing::Test {
  runtime::ManualClock manual;  // for the tests that set `clock` to it; outlives the loop and the pool
  net::io_context io;
  net::thread_pool pool{2};
  transmitter::Settings settings;
  protocol::StreamConfig config;
  protocol::Encoder encoder{protocol::Codec::h264, "libx264"};
  capture::video::Target target = capture::video::Target::display(1);
  std::pair<transmitter::StatusSender, transmitter::StatusReceiver> channel = runtime::unbounded<Status>();
  std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> stop = runtime::watch(false);
  std::pair<runtime::WatchSender<std::vector<std::string>>, runtime::WatchReceiver<std::vector<std::string>>>
      exclusions = runtime::watch(std::vector<std::string>{});
  runtime::Clock* clock = &runtime::steady_clock();  // the attempt's clock of progress handling
  std::vector<Status> statuses;
  std::function<void()> on_pass;  // runs at every pass of `run`'s loop, between slices of the attempt's work
  std::filesystem::path record =
      std::filesystem::temp_directory_path() / ("cindral-attempt-" + std::to_string(::getpid()) + ".rec");

  Attempt() {
    util::ignore_sigpipe();
    standin::machine::load(standin::machine::default_scenario());
    settings.ffmpeg = std::string(CINDRAL_SUPPORT_BIN) + "/fake-ffmpeg";
    settings.path = "session-1";
    settings.password = "tok3n-secret";
    settings.direct_port = 18554;
    config.source = protocol::Source::monitor(0);
    config.resolution = 720;
    config.fps = 30;
    config.bitrate_kbps = 2500;
    ::setenv("FAKE_FFMPEG_RECORD", record.c_str(), 1);
  }
  ~Attempt() override {
    ::unsetenv("FAKE_FFMPEG_ACTIONS");
    ::unsetenv("FAKE_FFMPEG_RECORD");
    std::filesystem::remove(record);
  }

  void collect() {
    while (auto s = channel.second.try_recv()) statuses.push_back(std::move(*s));
  }

  using Statuses = std::vector<Status>;

  // Runs one attempt with `script`; `during` runs once, as soon as `when` holds for the statuses so far (by
  // default: the first warnings arrived, so the captures run).
  util::Result<Ended> run(
      const std::string& script, std::function<void()> during = {},
      std::function<bool(const Statuses&)> when = [](const Statuses& s) { return !s.empty(); }) {
    ::setenv("FAKE_FFMPEG_ACTIONS", script.c_str(), 1);
    auto task = runtime::spawn(
        io.get_executor(),
        transmitter::once({pool.get_executor(), clock},
                          {settings, config, target, encoder, exclusions.second, channel.first, stop.second}));
    bool done_during = !during;
    const auto deadline = std::chrono::steady_clock::now() + test_support::kPatience;
    while (!task.is_finished() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
      collect();
      if (on_pass) on_pass();
      if (!done_during && when(statuses)) {
        done_during = true;
        during();
      }
    }
    EXPECT_TRUE(task.is_finished());
    if (!task.is_finished()) return util::err("attempt did not end");
    testing_support::drain(io, std::chrono::seconds(2));  // the output readers see their end of file
    collect();
    return task.take();
  }

  int started_count() const {
    int n = 0;
    for (const auto& s : statuses) n += std::holds_alternative<Status::Started>(s.kind);
    return n;
  }
};

}  // namespace attempt_test
