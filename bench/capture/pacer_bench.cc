// The frame pacer in real time into a pipe drained by a fast reader, while a producer thread replaces the
// latest frame at the frame rate as the capture does. For each case it prints the late frames, the error of each
// frame's arrival against its deadline and of the interval between arrivals, and the frames written against
// elapsed x fps. Each case runs twice: on a pipe of the system's default size (the baseline) and on one enlarged
// as the transmitter enlarges FFmpeg's video pipe; then a thread that only sleeps to the same deadlines gives the
// machine's own floor for the interval error.
// Run: pacer-bench [--seconds=10] [--cases=720p60,1080p60,1440p120]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mac/capture/frame_pool.h"
#include "mac/capture/nv12.h"
#include "mac/capture/pacer.h"
#include "mac/transmitter/process.h"
#include "core/util/process.h"
#include "mac/util/sigpipe.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

struct Case {
  std::string name;
  std::uint32_t width, height, fps;
};

std::optional<Case> parse_case(const std::string& s) {
  const auto p = s.find('p');
  if (p == std::string::npos) return std::nullopt;
  const int h = std::atoi(s.substr(0, p).c_str());
  const int fps = std::atoi(s.substr(p + 1).c_str());
  const std::uint32_t w = h == 720 ? 1280 : h == 1080 ? 1920 : h == 1440 ? 2560 : 0;
  if (w == 0 || fps <= 0) return std::nullopt;
  return Case{s, w, std::uint32_t(h), std::uint32_t(fps)};
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

// The first quarter second is the start-up: the pacer builds its black frame after the start instant, and the
// first writes touch fresh pipe and frame pages, so the first frames are late by design; the figures judge what
// follows and report the start-up apart.
constexpr std::chrono::milliseconds kStartup(250);

struct Result {
  std::uint64_t late = 0;          // after the start-up
  std::uint64_t late_startup = 0;  // during it
  double interval_p99 = 0;         // after the start-up
};

// With `enlarged`, the pipe is sized as the transmitter sizes FFmpeg's video pipe.
Result run_case(const Case& c, double seconds, bool enlarged) {
  const std::size_t frame_bytes = capture::nv12::frame_bytes(c.width, c.height);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    return {};
  }
  const std::size_t pipe_bytes =
      enlarged ? util::enlarge_pipe(fds[1], transmitter::process::kVideoPipeBytes) : std::size_t(::fcntl(fds[1], F_GETPIPE_SZ));
  auto slot = std::make_shared<capture::LatestFrame>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto late = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto start = Clock::now();

  // The reader: reads never span two frames, so the first read of a frame marks when its write began arriving.
  std::vector<Clock::time_point> arrivals;
  arrivals.reserve(std::size_t(seconds * c.fps) + 16);
  std::thread reader([&, fd = fds[0]] {
    std::vector<std::uint8_t> buf(1 << 20);
    std::size_t offset = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), frame_bytes - offset));
      if (n <= 0) break;
      if (offset == 0) arrivals.push_back(Clock::now());
      offset = (offset + std::size_t(n)) % frame_bytes;
    }
    ::close(fd);
  });
  // The producer: a new packed frame every period, half a period off the pacer's deadlines, into reused
  // buffers as the capture's frame handler does.
  std::thread producer([&] {
    const std::size_t stride = c.width + 64;
    std::vector<std::uint8_t> luma(stride * c.height, 100), chroma(stride * (c.height / 2), 128);
    const auto pool = capture::FramePool::make(frame_bytes);
    for (std::uint64_t n = 0; !stop->load(); ++n) {
      std::this_thread::sleep_until(capture::frame_deadline(start, n, c.fps) + nanoseconds(500'000'000 / c.fps));
      auto frame = pool->take();
      capture::nv12::copy_plane(luma, stride, c.width, c.height, *frame);
      capture::nv12::copy_plane(chroma, stride, c.width, c.height / 2, *frame);
      slot->put(pool->share(std::move(frame)));
    }
  });
  std::thread pacer(capture::run_pacer, util::UniqueFd(fds[1]), slot, c.width, c.height, c.fps, start, stop, late,
                    std::ref(util::steady_thread_clock()));

  // Stop half a period after the last deadline of the run, so exactly seconds x fps + 1 deadlines have passed.
  const auto stop_at = start + nanoseconds(std::int64_t(seconds * 1e9)) + nanoseconds(500'000'000 / c.fps);
  std::this_thread::sleep_until(start + kStartup);
  const std::uint64_t late_startup = late->load();
  std::this_thread::sleep_until(stop_at);
  stop->store(true);
  const auto stopped = Clock::now();
  const double elapsed = std::chrono::duration<double>(stopped - start).count();
  std::uint64_t due = 0;  // deadlines that had passed when the stop was given
  while (capture::frame_deadline(start, due, c.fps) <= stopped) ++due;
  pacer.join();
  producer.join();
  reader.join();

  // Both errors count from the end of the start-up.
  std::vector<double> deadline_error, interval_error;
  const double period_ms = 1000.0 / c.fps;
  for (std::size_t n = 0; n < arrivals.size(); ++n) {
    if (arrivals[n] < start + kStartup) continue;
    deadline_error.push_back(
        std::chrono::duration<double, std::milli>(arrivals[n] - capture::frame_deadline(start, n, c.fps)).count());
    if (n > 0 && arrivals[n - 1] >= start + kStartup)
      interval_error.push_back(
          std::abs(std::chrono::duration<double, std::milli>(arrivals[n] - arrivals[n - 1]).count() - period_ms));
  }
  const Result result{late->load() - late_startup, late_startup, percentile(interval_error, 0.99)};
  // When the late arrivals happened, so that start-up effects and stalls in the stream can be told apart.
  std::string late_at;
  int listed = 0;
  for (std::size_t n = 0; n < arrivals.size() && listed < 12; ++n) {
    const double error =
        std::chrono::duration<double, std::milli>(arrivals[n] - capture::frame_deadline(start, n, c.fps)).count();
    if (error > period_ms) {
      char item[48];
      std::snprintf(item, sizeof item, "%s%.3f s (+%.1f ms)", listed++ ? ", " : "", double(n) / c.fps, error);
      late_at += item;
    }
  }
  std::printf(
      "%-9s %4ux%-4u %3u fps pipe %5zu KiB %5.1f s: written %zu, elapsed x fps %.1f (deadlines passed %llu), late %llu "
      "in the start-up, %llu after | after the start-up: arrival after deadline p50 %.3f ms p99 %.3f ms max %.3f ms, "
      "interval error p50 %.3f ms p99 %.3f ms max %.3f ms\n",
      c.name.c_str(), c.width, c.height, c.fps, pipe_bytes / 1024, seconds, arrivals.size(), elapsed * c.fps,
      static_cast<unsigned long long>(due), static_cast<unsigned long long>(result.late_startup),
      static_cast<unsigned long long>(result.late),
      percentile(deadline_error, 0.5), percentile(deadline_error, 0.99),
      deadline_error.empty() ? 0 : *std::max_element(deadline_error.begin(), deadline_error.end()),
      percentile(interval_error, 0.5), percentile(interval_error, 0.99),
      interval_error.empty() ? 0 : *std::max_element(interval_error.begin(), interval_error.end()));
  if (!late_at.empty()) std::printf("  arrivals more than a period late, at: %s\n", late_at.c_str());
  std::fflush(stdout);
  return result;
}

// The floor: the same schedule kept by a thread that only sleeps until each deadline and notes when it woke,
// over the same span after the start-up. What the machine's timers and scheduler add to every interval.
double sleep_floor_p99(const Case& c, double seconds) {
  const auto start = Clock::now();
  std::vector<double> interval_error;
  Clock::time_point previous;
  const double period_ms = 1000.0 / c.fps;
  const auto frames = std::uint64_t(seconds * c.fps);
  for (std::uint64_t n = 0; n <= frames; ++n) {
    std::this_thread::sleep_until(capture::frame_deadline(start, n, c.fps));
    const auto woke = Clock::now();
    if (n > 0 && previous >= start + kStartup)
      interval_error.push_back(
          std::abs(std::chrono::duration<double, std::milli>(woke - previous).count() - period_ms));
    previous = woke;
  }
  return percentile(interval_error, 0.99);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  std::string cases = "720p60,1080p60,1440p120";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) {
      seconds = std::atof(a.c_str() + 10);
    } else if (a.rfind("--cases=", 0) == 0) {
      cases = a.substr(8);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds=10] [--cases=720p60,1080p60,1440p120]\n", argv[0]);
      return 2;
    }
  }
  if (!(seconds > 0)) {
    std::fprintf(stderr, "--seconds must be positive\n");
    return 2;
  }
  util::ignore_sigpipe();
  std::stringstream list(cases);
  for (std::string item; std::getline(list, item, ',');) {
    const auto c = parse_case(item);
    if (!c) {
      std::fprintf(stderr, "unknown case %s (use e.g. 1080p60)\n", item.c_str());
      return 2;
    }
    run_case(*c, seconds, false);
    const Result r = run_case(*c, seconds, true);
    // The figures for scripts/bench: "figure: NAME: VALUE; aim AIM: met" (or "not met").
    std::printf("figure-info: pacer %s start-up late frames (first %lld ms): %llu\n", c->name.c_str(),
                static_cast<long long>(kStartup.count()), static_cast<unsigned long long>(r.late_startup));
    std::printf("figure: pacer %s, discarding reader, %.0f s: late after the start-up %llu; aim 0: %s\n",
                c->name.c_str(), seconds, static_cast<unsigned long long>(r.late), r.late == 0 ? "met" : "not met");
    const double floor = sleep_floor_p99(*c, seconds);
    std::printf("figure-info: pacer %s interval error p99 of a thread that only sleeps to the same deadlines: "
                "%.3f ms\n", c->name.c_str(), floor);
    std::printf("figure: pacer %s interval error p99: %.3f ms (sleeping alone %.3f ms); aim <= 1 ms: %s\n",
                c->name.c_str(), r.interval_p99, floor, r.interval_p99 <= 1.0 ? "met" : "not met");
  }
  return 0;
}
