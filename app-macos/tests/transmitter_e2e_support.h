// Helpers of the transmitter's end-to-end tests: a stream driven on the test's own io_context with every status
// time-stamped, shell output, the ingest's receiver processes and a one-frequency energy meter for the audio.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "async_run.h"
#include "mac/transmitter/transmitter.h"
#include "test_support/command.h"
#include "test_support/temp_dir.h"

namespace transmitter_e2e {

namespace fs = std::filesystem;
namespace net = boost::asio;
using transmitter::Status;
using RealClock = std::chrono::steady_clock;

using test_support::output_of;

inline bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null").c_str()) == 0;
}

/// Energy of `samples` at `hz` (Goertzel), normalised so a sine of amplitude a gives about a²/4.
inline double tone_power(const std::vector<float>& samples, double hz, double rate) {
  // Averaged over 100 ms blocks: one sum over the whole recording would cancel itself wherever the tone's phase
  // jumps (a gap in the sound), and a loaded machine makes gaps.
  const std::size_t block = static_cast<std::size_t>(rate / 10);
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / rate);
  double total = 0;
  std::size_t blocks = 0;
  for (std::size_t at = 0; at + block <= samples.size(); at += block, ++blocks) {
    double s1 = 0, s2 = 0;
    for (std::size_t i = at; i < at + block; ++i) {
      const double s0 = samples[i] + coefficient * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double n = static_cast<double>(block);
    total += (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / (n * n);
  }
  return blocks ? total / static_cast<double>(blocks) : 0;
}

/// The first audio stream of `file` as mono 48 kHz float samples.
inline std::vector<float> decoded_audio(const fs::path& file) {
  const std::string raw =
      output_of("ffmpeg -v error -i '" + file.string() + "' -map 0:a:0 -ac 1 -ar 48000 -f f32le - 2>/dev/null");
  std::vector<float> samples(raw.size() / sizeof(float));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  return samples;
}

/// Children of this process whose command line mentions `needle` (the ingest's FFmpeg receivers).
inline std::vector<pid_t> children_mentioning(const std::string& needle) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that exits meanwhile reads as empty (a stream iterator would throw on its error).
    const std::string text = test_support::read_file(entry.path() / "stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid()) continue;
    const std::string args = test_support::read_file(entry.path() / "cmdline");
    if (args.find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

/// One status with when it arrived, on the real clock and on the stream's clock.
struct Stamped {
  Status status;
  RealClock::time_point at;
  runtime::Clock::time_point clock_at;
};

template <class T>
bool is(const Stamped& s) {
  return std::holds_alternative<T>(s.status.kind);
}

/// A stream started by the real handle on this thread's io_context; everything runs when `run_until` drives it.
class Stream {
 public:
  explicit Stream(runtime::Clock& clock = runtime::steady_clock()) : clock_(clock) {}
  ~Stream() {
    if (handle_) stop();
    testing_support::drain(io_, std::chrono::seconds(2));
  }

  void start(const transmitter::Settings& settings, const protocol::StreamConfig& config,
             const protocol::Encoder& encoder) {
    auto shared = std::make_shared<const transmitter::Settings>(settings);
    handle_ = transmitter::Transmitter::start(io_.get_executor(), {pool_.get_executor(), &clock_}, shared, nullptr,
                                              config, encoder, channel_.first);
  }

  /// Drives the stream until `done` holds for the statuses so far, or `limit` passes (false); `each` runs after
  /// every pass (a test moves a manual clock there).
  bool run_until(const std::function<bool(const std::vector<Stamped>&)>& done, std::chrono::milliseconds limit,
                 const std::function<void()>& each = {}) {
    const auto deadline = RealClock::now() + limit;
    while (!done(log_)) {
      if (RealClock::now() > deadline) return false;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
      collect();
      if (each) each();
    }
    return true;
  }

  /// Drives the stream for `d` of real time.
  void run_for(std::chrono::milliseconds d) {
    const auto until = RealClock::now() + d;
    run_until([&](const auto&) { return RealClock::now() >= until; }, d + std::chrono::seconds(1));
  }

  /// The number of statuses of kind T so far.
  template <class T>
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& s : log_) n += is<T>(s);
    return n;
  }

  /// Asks the stream to stop and waits for the supervisor's end.
  void stop() {
    auto handle = std::move(handle_);
    testing_support::run_until_done(
        io_,
        [](std::unique_ptr<transmitter::Transmitter> t) -> net::awaitable<bool> {
          co_await t->stop();
          co_return true;
        }(std::move(handle)),
        std::chrono::seconds(30));
    collect();
  }

  const std::vector<Stamped>& log() const { return log_; }

 private:
  void collect() {
    while (auto s = channel_.second.try_recv()) log_.push_back({std::move(*s), RealClock::now(), clock_.now()});
  }

  runtime::Clock& clock_;
  net::io_context io_;
  net::thread_pool pool_{2};
  std::pair<transmitter::StatusSender, transmitter::StatusReceiver> channel_ = runtime::unbounded<Status>();
  std::unique_ptr<transmitter::Transmitter> handle_;
  std::vector<Stamped> log_;
};

}  // namespace transmitter_e2e
