// The transmitter's figures, in real time, on the scripted machine (a 1920x1080 display, two apps playing tones):
//  - per case (720p60, 1080p60): the application's own CPU (RUSAGE_SELF: capture, pacing, mixing, WAV, relay,
//    and the scripted machine's frame synthesis, which the operating system does on a real machine) and FFmpeg's
//    (RUSAGE_CHILDREN) per streamed frame, streaming through the relay and the development ingest (a separate
//    process) into the stand-in media server; against a baseline of FFmpeg alone with the same command line, fed
//    the same pattern from plain pipes and publishing to the media server directly;
//  - time from `start` to `Started` against FFmpeg alone reaching its first progress line (and its first with
//    frames) with the same arguments;
//  - the inventory's wall time (lists and encoder probes), and a refresh's;
//  - late frames over a long 720p60 run.
// Run: transmitter-bench [--cases=720p60,1080p60] [--seconds=10] [--repeat=1] [--late-seconds=60]
// (--repeat runs the cases again and prints the medians of the ratios; --late-seconds=0 skips the late run)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mac/audio/wav.h"
#include "mac/entry/runtime.h"
#include "core/runtime/runtime.h"
#include "mac/capture/nv12.h"
#include "mac/inventory/inventory.h"
#include "standin/machine.h"
#include "standin/synth.h"
#include "standin_fixture.h"
#include "thread_cpu.h"
#include "test_support/tone_machine.h"
#include "core/tls_relay/pem.h"
#include "mac/transmitter/args.h"
#include "mac/transmitter/process.h"
#include "mac/transmitter/transmitter.h"
#include "mac/util/sigpipe.h"

namespace {

namespace net = boost::asio;
namespace machine = standin::machine;
using Clock = std::chrono::steady_clock;
using transmitter::Status;

struct Case {
  std::string name;
  std::uint32_t height, fps;
};

std::optional<Case> parse_case(const std::string& s) {
  const auto p = s.find('p');
  if (p == std::string::npos) return std::nullopt;
  const int h = std::atoi(s.substr(0, p).c_str());
  const int fps = std::atoi(s.substr(p + 1).c_str());
  if ((h != 720 && h != 1080 && h != 1440) || fps <= 0) return std::nullopt;
  return Case{s, std::uint32_t(h), std::uint32_t(fps)};
}

std::uint32_t width_of(std::uint32_t height) { return height == 720 ? 1280 : height == 1440 ? 2560 : 1920; }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double thread_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU milliseconds the scripted machine spends drawing one pattern frame: work the operating system does on a
// real machine, included in the application's own figure here.
double synth_ms(std::uint32_t width, std::uint32_t height) {
  constexpr int kFrames = 120;
  const double before = thread_cpu();
  for (int n = 0; n < kFrames; ++n) standin::synth::pattern_frame(width, height, std::uint64_t(n), 0x336699);
  return (thread_cpu() - before) / kFrames * 1e3;
}

/// CPU seconds (user + system) of this process and of its reaped children.
struct Cpu {
  double self = 0, children = 0;
  static Cpu now() {
    auto total = [](int who) {
      rusage u{};
      ::getrusage(who, &u);
      return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    return {total(RUSAGE_SELF), total(RUSAGE_CHILDREN)};
  }
  Cpu operator-(const Cpu& o) const { return {self - o.self, children - o.children}; }
};

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

/// The media server and, in front of it, the development service's TLS ingest forwarding to it; both are
/// separate processes, so neither counts as this process's or its reaped children's CPU until the end.
struct Sink {
  standin_test::Standin server;
  std::optional<standin_test::Child> ingest;
  std::uint16_t ingest_port = 0;

  bool start() {
    if (!server.ready()) return false;
    const std::string out = server.dir().file("ingest.out");
    ingest.emplace(std::vector<std::string>{standin_test::support_program("dev-service"), "--ignore-stdin",
                                            "--ingest-forward", std::to_string(server.ports().rtsp)},
                   std::map<std::string, std::optional<std::string>>{}, out, server.dir().file("ingest.err"));
    for (int i = 0; i < 400 && ingest_port == 0; ++i) {
      const std::string text = test_support::read_file(out);
      const auto at = text.find("ingest=127.0.0.1:");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos)
        ingest_port = std::uint16_t(std::atoi(text.c_str() + at + std::strlen("ingest=127.0.0.1:")));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return ingest_port != 0;
  }
};

struct AppRun {
  double startup = 0;  // start to Started, seconds
  double captures = 0;  // start to the first warnings: relay, FFmpeg, captures, pacer and clock all started
  double streamed = 0;  // start to stop, seconds
  Cpu cpu;
  std::uint64_t late = 0;
  std::optional<std::uint64_t> late_first;  // at the first statistics: the frames late while FFmpeg started
  std::optional<std::uint32_t> sent_kbps;
  bool ok = false;
  // From Started to the stop: seconds, CPU nanoseconds by thread name, and where FFmpeg took nothing from the
  // video pipe for at least a frame period.
  double window = 0;
  std::map<std::string, std::uint64_t> threads;
  std::vector<bench::PipeWatch::Stall> stalls;
  bool watched = false;
};

AppRun run_app(const Case& c, const Sink& sink, double stream_seconds) {
  // The transmitter runs as in the product: on the runtime the program makes, one worker per CPU.
  auto rt = entry::make_runtime();
  auto settings = std::make_shared<transmitter::Settings>();
  settings->ffmpeg = "ffmpeg";
  settings->media_host = "127.0.0.1";
  settings->media_port = sink.ingest_port;
  settings->path = "bench";
  settings->password = standin_test::Standin::kToken;
  settings->certificate = tls_relay::embedded();
  protocol::StreamConfig config;
  config.source = protocol::Source::monitor(0);
  config.resolution = c.height;
  config.fps = c.fps;
  config.bitrate_kbps = c.height >= 1080 ? 6000 : 4500;
  config.exclusions = {test_support::kChatApp};

  AppRun r;
  const Cpu before = Cpu::now();
  const auto t0 = Clock::now();
  std::optional<Clock::time_point> started;
  bool ended = false;
  // Everything waits on events (no polling loop): what runs during the stream is the product's work only. The
  // status reader and the timer share the task's strand; the timer first bounds the start, then, from Started,
  // the stream.
  rt->block_on([&]() -> net::awaitable<void> {
    auto executor = co_await net::this_coro::executor;
    auto [tx, rx] = runtime::unbounded<Status>();
    auto handle = transmitter::Transmitter::start(runtime::base_executor(executor),
                                                  {rt->blocking(), &runtime::steady_clock()}, settings, nullptr,
                                                  config, {protocol::Codec::h264, "libx264"}, tx);
    const auto stream_for = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(stream_seconds));
    net::steady_timer until(executor, t0 + std::chrono::seconds(30) + stream_for);
    std::optional<bench::ThreadTimes> threads_at_start;
    std::optional<bench::PipeWatch> watch;
    net::co_spawn(executor, [&, rx = std::move(rx)]() mutable -> net::awaitable<void> {
      for (;;) {
        std::optional<Status> s = co_await rx.recv();
        if (!s) co_return;
        if (std::holds_alternative<Status::Started>(s->kind) && !started) {
          started = Clock::now();
          threads_at_start = bench::ThreadTimes::now();
          watch.emplace(std::chrono::nanoseconds(1'000'000'000 / c.fps));
          until.expires_at(*started + stream_for);
        }
        if (std::holds_alternative<Status::Warnings>(s->kind) && r.captures == 0)
          r.captures = seconds(Clock::now() - t0);
        if (const auto* stats = std::get_if<Status::Stats>(&s->kind)) {
          r.late = stats->dropped;
          if (!r.late_first) r.late_first = stats->dropped;
          r.sent_kbps = stats->sent_kbps;
        }
        if (std::holds_alternative<Status::Restarting>(s->kind) || std::holds_alternative<Status::Failed>(s->kind)) {
          std::fprintf(stderr, "%s: the stream did not run through\n", c.name.c_str());
          ended = true;
          until.expires_at(Clock::now());
        }
      }
    }, net::detached);
    // Moving the expiry cancels the wait in progress: wait again for the new one.
    for (;;) {
      auto [ec] = co_await until.async_wait(net::as_tuple(net::use_awaitable));
      if (!ec || ended) break;
    }
    if (started) {
      r.threads = bench::spent(*threads_at_start, bench::ThreadTimes::now());
      r.window = seconds(Clock::now() - *started);
      r.watched = watch->found_pipe();
      r.stalls = watch->finish();
    }
    // A stop that hangs still ends the run.
    std::shared_ptr<transmitter::Transmitter> stopping = std::move(handle);
    auto stop = [](std::shared_ptr<transmitter::Transmitter> t) -> net::awaitable<void> { co_await t->stop(); };
    const auto limit = runtime::Deadline::after(runtime::steady_clock(), std::chrono::seconds(15));
    if (!co_await runtime::within(limit, stop(stopping))) std::fprintf(stderr, "the stop did not end in 15 s\n");
  }());
  r.streamed = seconds(Clock::now() - t0);
  r.cpu = Cpu::now() - before;
  r.ok = started && !ended;
  if (started) r.startup = seconds(*started - t0);
  return r;
}

struct BaselineRun {
  double first_line = 0, first_frames = 0, streamed = 0;
  Cpu cpu;
  bool ok = false;
};

// One second of the machine's pattern, packed NV12, cycled by the feeder.
std::vector<std::vector<std::uint8_t>> pattern(std::uint32_t width, std::uint32_t height, std::uint32_t count) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint32_t n = 0; n < count; ++n) {
    auto buffer = standin::synth::pattern_frame(width, height, n, 0x336699);
    buffer->lock_base_address(1);
    std::vector<std::uint8_t> packed;
    for (std::size_t p = 0; p < 2; ++p) {
      const std::size_t rows = buffer->height_of_plane(p), stride = buffer->bytes_per_row_of_plane(p);
      capture::nv12::copy_plane({buffer->base_address_of_plane(p), rows * stride}, stride, width, rows, packed);
    }
    buffer->unlock_base_address(1);
    frames.push_back(std::move(packed));
  }
  return frames;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w <= 0) return false;
    data += w;
    n -= std::size_t(w);
  }
  return true;
}

BaselineRun run_baseline(const Case& c, const Sink& sink, double stream_seconds) {
  const std::uint32_t width = width_of(c.height);
  const auto frames = pattern(width, c.height, c.fps);
  protocol::StreamConfig config;
  config.resolution = c.height;
  config.fps = c.fps;
  config.bitrate_kbps = c.height >= 1080 ? 6000 : 4500;
  const auto args = transmitter::args::args(config, {protocol::Codec::h264, "libx264"},
                                            {"baseline", standin_test::Standin::kToken, sink.server.ports().rtsp}, 0);
  net::io_context io;
  BaselineRun r;
  std::optional<Clock::time_point> first_line, first_frames;
  const Cpu before = Cpu::now();
  const auto t0 = Clock::now();
  auto spawned = transmitter::process::spawn(
      io.get_executor(), "ffmpeg", args,
      [&](std::string line) {
        const auto now = Clock::now();
        if (!first_line) first_line = now;
        if (!first_frames && line.rfind("frame=", 0) == 0 && line != "frame=0") first_frames = now;
        return true;
      },
      [](std::string) {});
  if (!spawned) return r;
  // Plain feeders: frames and 10 ms float stereo blocks of silence, each on its own fixed schedule.
  std::atomic<bool> stop{false};
  const int video_fd = spawned->video.get();
  const int audio_fd = spawned->stdin_pipe.release();
  std::thread video([&] {
    for (std::uint64_t n = 0; !stop; ++n) {
      std::this_thread::sleep_until(t0 + std::chrono::nanoseconds(n * 1'000'000'000ull / c.fps));
      const auto& f = frames[n % frames.size()];
      if (!write_all(video_fd, f.data(), f.size())) break;
    }
  });
  std::thread audio([&] {
    const auto header = audio::wav::header();
    if (!write_all(audio_fd, header.data(), header.size())) return;
    const std::vector<std::uint8_t> block(480 * 2 * sizeof(float), 0);
    for (std::uint64_t k = 0; !stop; ++k) {
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10 * k));
      if (!write_all(audio_fd, block.data(), block.size())) break;
    }
  });
  const auto limit = t0 + std::chrono::seconds(30) + std::chrono::duration<double>(stream_seconds);
  while (Clock::now() < limit && !(first_frames && seconds(Clock::now() - *first_frames) >= stream_seconds)) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  stop = true;
  spawned->child.kill();
  net::co_spawn(io, [](transmitter::process::Child* child) -> net::awaitable<void> {
    (void)co_await child->wait();
  }(&spawned->child), net::detached);
  io.restart();
  io.run_for(std::chrono::seconds(5));
  video.join();
  audio.join();
  ::close(audio_fd);
  r.streamed = seconds(Clock::now() - t0);
  r.cpu = Cpu::now() - before;
  r.ok = first_frames.has_value();
  if (first_line) r.first_line = seconds(*first_line - t0);
  if (first_frames) r.first_frames = seconds(*first_frames - t0);
  return r;
}

// One figure for scripts/bench: "figure: NAME: VALUE; aim AIM: met" (or "not met").
void figure(const std::string& name, const std::string& value, const std::string& aim, bool met) {
  std::printf("figure: %s: %s; aim %s: %s\n", name.c_str(), value.c_str(), aim.c_str(), met ? "met" : "not met");
}

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

void inventory_times() {
  net::io_context io;
  net::thread_pool pool(2);
  std::optional<protocol::Inventory> got;
  const auto t0 = Clock::now();
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    got = co_await inventory::collect("ffmpeg", nullptr, pool.get_executor());
  }, net::detached);
  io.run();
  const double collect = seconds(Clock::now() - t0);
  const auto t1 = Clock::now();
  io.restart();
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    got = co_await inventory::refresh(*got, pool.get_executor());
  }, net::detached);
  io.run();
  const double refresh = seconds(Clock::now() - t1);
  std::printf("inventory: collect %.3f s (aim <= 1 s), refresh %.3f s, %zu monitors, %zu encoders\n", collect, refresh,
              got->monitors.size(), got->encoders.size());
  figure("inventory collect (lists and encoder probes)", fixed(collect, 3) + " s", "<= 1 s", collect <= 1.0);
}

/// The product's and the stand-in's CPU per streamed frame from a run's thread clocks, and the product's
/// threads from the costliest down.
struct ThreadSplit {
  double product_ms = 0, standin_ms = 0;
  std::string product_threads;
};

ThreadSplit split(const AppRun& r, std::uint32_t fps) {
  ThreadSplit out;
  const double frames = r.window * fps;
  if (frames <= 0) return out;
  std::vector<std::pair<double, std::string>> product;
  for (const auto& [name, ns] : r.threads) {
    const double ms = double(ns) / 1e6 / frames;
    if (bench::is_standin(name)) {
      out.standin_ms += ms;
    } else {
      out.product_ms += ms;
      product.emplace_back(ms, name);
    }
  }
  std::sort(product.rbegin(), product.rend());
  for (const auto& [ms, name] : product)
    if (ms >= 0.0005) out.product_threads += (out.product_threads.empty() ? "" : ", ") + name + " " + fixed(ms, 3);
  return out;
}

std::string stall_text(const AppRun& r) {
  if (!r.watched) return "pipe not found";
  if (r.stalls.empty()) return "none";
  double total = 0, longest = 0;
  for (const auto& s : r.stalls) {
    total += s.seconds;
    longest = std::max(longest, s.seconds);
  }
  std::string text = std::to_string(r.stalls.size()) + " (" + fixed(total * 1e3, 0) + " ms in all, longest " +
                     fixed(longest * 1e3, 0) + " ms; at";
  for (std::size_t i = 0; i < r.stalls.size() && i < 6; ++i)
    text += " " + fixed(r.stalls[i].at, 2) + " s for " + fixed(r.stalls[i].seconds * 1e3, 0) + " ms";
  return text + (r.stalls.size() > 6 ? " ...)" : ")");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Case> cases = {*parse_case("720p60"), *parse_case("1080p60")};
  double stream_seconds = 10, late_seconds = 60;
  int repeat = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--cases=", 0) == 0) {
      cases.clear();
      std::stringstream list(a.substr(8));
      for (std::string item; std::getline(list, item, ',');) {
        auto c = parse_case(item);
        if (!c) {
          std::fprintf(stderr, "unknown case %s\n", item.c_str());
          return 2;
        }
        cases.push_back(*c);
      }
    } else if (a.rfind("--seconds=", 0) == 0) {
      stream_seconds = std::atof(a.c_str() + 10);
    } else if (a.rfind("--repeat=", 0) == 0) {
      repeat = std::max(1, std::atoi(a.c_str() + 9));
    } else if (a.rfind("--late-seconds=", 0) == 0) {
      late_seconds = std::atof(a.c_str() + 15);
    } else {
      std::fprintf(stderr, "usage: %s [--cases=720p60,1080p60] [--seconds=10] [--repeat=1] [--late-seconds=60]\n",
                   argv[0]);
      return 2;
    }
  }
  util::ignore_sigpipe();
  machine::load(test_support::two_tone_machine(440, 1000));
  std::printf("load before: %s, %u cores\n", load().c_str(), std::thread::hardware_concurrency());
  Sink sink;
  if (!sink.start()) {
    std::fprintf(stderr, "the media server or the ingest did not start\n");
    return 1;
  }
  inventory_times();
  // What this process spends doing nothing (stand-in threads, leftovers of earlier runs): part of every figure.
  auto idle = [] {
    const Cpu before = Cpu::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return (Cpu::now() - before).self / 2 * 100;
  };
  std::printf("idle: %.2f %% of a core\n", idle());
  // Ratios of each repetition by case: app/FFmpeg CPU, total/baseline CPU, start-up against FFmpeg alone.
  // Product CPU per frame, (product + its FFmpeg) / FFmpeg alone, start-up against FFmpeg alone.
  std::map<std::string, std::array<std::vector<double>, 3>> ratios;
  for (int round = 0; round < repeat; ++round) {
    for (const auto& c : cases) {
      const auto app = run_app(c, sink, stream_seconds);
      std::printf("%s: idle after the stream %.2f %% of a core\n", c.name.c_str(), idle());
      const auto base = run_baseline(c, sink, stream_seconds);
      if (!app.ok || !base.ok) {
        std::fprintf(stderr, "%s: a run failed (app %d, baseline %d)\n", c.name.c_str(), app.ok, base.ok);
        continue;
      }
      const double app_frames = app.streamed * c.fps, base_frames = base.streamed * c.fps;
      const double app_ms = app.cpu.self / app_frames * 1e3, ffmpeg_ms = app.cpu.children / app_frames * 1e3;
      const double base_ms = base.cpu.children / base_frames * 1e3, feeder_ms = base.cpu.self / base_frames * 1e3;
      const double synth = synth_ms(width_of(c.height), c.height);
      const ThreadSplit threads = split(app, c.fps);
      std::printf("%s: thread clocks from Started, per frame: product %.3f ms (%s); stand-in %.3f ms; FFmpeg left "
                  "the video pipe unread for a frame period or more: %s\n",
                  c.name.c_str(), threads.product_ms, threads.product_threads.c_str(), threads.standin_ms,
                  stall_text(app).c_str());
      std::printf("%s: per frame app %.3f ms, its FFmpeg %.3f ms (app/FFmpeg %.1f %%, aim <= 10 %%); baseline "
                  "FFmpeg %.3f ms (+ plain feeder %.3f ms); total/baseline %.2f (aim <= 1.1)\n",
                  c.name.c_str(), app_ms, ffmpeg_ms, 100 * app_ms / ffmpeg_ms, base_ms, feeder_ms,
                  (app_ms + ffmpeg_ms) / base_ms);
      std::printf("%s: of the app's, the machine's frame drawing %.3f ms; without it app/FFmpeg %.1f %%, "
                  "total/baseline %.2f\n",
                  c.name.c_str(), synth, 100 * (app_ms - synth) / ffmpeg_ms, (app_ms - synth + ffmpeg_ms) / base_ms);
      std::printf("%s: start to Started %.3f s (everything started by %.3f s); FFmpeg alone first progress line "
                  "%.3f s, first with frames %.3f s (ratio %.2f / %.2f, aim <= 1.2); late frames %llu (%llu of them "
                  "by the first statistics); sent %s kbit/s\n",
                  c.name.c_str(), app.startup, app.captures, base.first_line, base.first_frames,
                  app.startup / base.first_line, app.startup / base.first_frames,
                  static_cast<unsigned long long>(app.late),
                  static_cast<unsigned long long>(app.late_first.value_or(0)),
                  app.sent_kbps ? std::to_string(*app.sent_kbps).c_str() : "-");
      std::fflush(stdout);
      auto& r = ratios[c.name];
      r[0].push_back(threads.product_ms);
      r[1].push_back((threads.product_ms + ffmpeg_ms) / base_ms);
      r[2].push_back(app.startup / base.first_line);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  for (const auto& [name, r] : ratios) {
    const double product = median(r[0]), total = median(r[1]), startup = median(r[2]);
    const double product_aim = name.rfind("720p", 0) == 0 ? 0.8 : 1.4;
    std::printf("%s: medians of %zu runs: product %.3f ms per frame, total/baseline %.3f, start-up ratio %.2f\n",
                name.c_str(), r[0].size(), product, total, startup);
    figure(name + " product CPU per frame (stand-in apart)", fixed(product, 3) + " ms",
           "<= " + fixed(product_aim, 1) + " ms", product <= product_aim);
    figure(name + " product + its FFmpeg / FFmpeg alone", fixed(total, 3), "<= 1.05", total <= 1.05);
    figure(name + " start to Started / FFmpeg alone's first progress", fixed(startup, 2), "<= 1.2", startup <= 1.2);
  }
  if (late_seconds > 0) {
    for (const auto& c : cases) {
      const auto late = run_app(c, sink, late_seconds);
      const std::uint64_t at_start = late.late_first.value_or(0);
      const std::uint64_t steady = late.late - std::min(late.late, at_start);
      std::printf("%s for %.0f s: late frames %llu, of them %llu by the first statistics (start-up: FFmpeg opens its "
                  "audio input after the pacer started) and %llu after; FFmpeg left the video pipe unread: %s%s\n",
                  c.name.c_str(), late_seconds, static_cast<unsigned long long>(late.late),
                  static_cast<unsigned long long>(at_start), static_cast<unsigned long long>(steady),
                  stall_text(late).c_str(), late.ok ? "" : " (the run failed)");
      std::printf("figure-info: %s start-up late frames (by the first statistics): %llu\n", c.name.c_str(),
                  static_cast<unsigned long long>(at_start));
      figure(c.name + " late frames after the first statistics over " + fixed(late_seconds, 0) + " s",
             std::to_string(steady), "0", late.ok && steady == 0);
    }
  }
  std::printf("load after: %s\n", load().c_str());
  return 0;
}
