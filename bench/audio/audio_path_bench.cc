// The audio path's own cost per 10 ms block, measured on the threads' CPU clocks: the audio clock thread mixing
// and sending into the block channel, and the WAV writer task writing each block into a pipe on the product's
// runtime (one worker per CPU; spawned from inside a task, as the streaming attempt does). A plain reader thread drains the pipe the
// way FFmpeg does. Baseline in the same run: one plain thread that sleeps to the same deadlines and writes 3840
// bytes straight into a pipe (the floor: one wake-up and one write per block).
// Run: audio-path-bench [--seconds=5] [--repeat=3] [--workers=N]   (medians of the repeats; real time, never in
// CI; --workers replaces the product's worker count)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/runtime.h"
#include "core/util/thread_name.h"
#include "mac/entry/runtime.h"
#include "mac/audio/block_channel.h"
#include "mac/audio/clock.h"
#include "mac/audio/mixer.h"
#include "mac/audio/wav.h"
#include "thread_cpu.h"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

/// CPU and switches per block of the threads that matter to one run.
struct Figures {
  double clock_us = 0;    // the thread that produces the blocks
  double runtime_us = 0;  // the runtime's workers (the WAV writer task, its wake-ups)
  double switches = 0;    // waits of both for a wake-up, per block
  double total_us() const { return clock_us + runtime_us; }
};

/// Voluntary context switches (waits for a wake-up) of every thread of this process, by name.
std::map<std::string, std::uint64_t> switches_by_name() {
  std::map<std::string, std::uint64_t> out;
  const auto self = std::to_string(::getpid());
  for (const auto& [tid, thread] : bench::ThreadTimes::now().threads) {
    std::ifstream in("/proc/" + self + "/task/" + std::to_string(tid) + "/status");
    std::uint64_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) n += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    out[thread.name] += n;
  }
  return out;
}

/// Drains the read end until it closes, like FFmpeg reading its standard input.
std::thread drain(int fd) {
  return std::thread([fd] {
    util::name_this_thread("bench-reader");
    std::vector<char> buf(64 * 1024);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  });
}

Figures measure(const std::string& producer, const std::string& workers, std::uint64_t blocks,
                const bench::ThreadTimes& t0, const bench::ThreadTimes& t1,
                const std::map<std::string, std::uint64_t>& s0, const std::map<std::string, std::uint64_t>& s1) {
  const auto cpu = bench::spent(t0, t1);
  auto at = [](const auto& m, const std::string& k) -> double {
    const auto it = m.find(k);
    return it == m.end() ? 0.0 : double(it->second);
  };
  Figures f;
  const double n = double(std::max<std::uint64_t>(blocks, 1));
  f.clock_us = at(cpu, producer) / 1e3 / n;
  f.runtime_us = workers.empty() ? 0.0 : at(cpu, workers) / 1e3 / n;
  f.switches = (at(s1, producer) - at(s0, producer) + (workers.empty() ? 0.0 : at(s1, workers) - at(s0, workers))) / n;
  return f;
}

/// The product's path: clock thread → block channel → WAV writer task → pipe.
Figures product_run(std::chrono::seconds length, unsigned workers_wanted) {
  auto runtime = workers_wanted > 0 ? std::make_unique<runtime::Runtime>(workers_wanted, 1) : entry::make_runtime();
  runtime::Runtime& rt = *runtime;
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  std::thread reader = drain(fds[0]);
  const std::string workers = bench::ThreadTimes::now().threads.at(::gettid()).name;

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = audio::make_block_channel(50);
  std::vector<std::shared_ptr<audio::mixer::Queue>> queues{std::make_shared<audio::mixer::Queue>(),
                                                           std::make_shared<audio::mixer::Queue>()};
  const auto start = util::steady_thread_clock().now();
  std::thread clock(audio::clock::run_clock_from, audio::mixer::Mixer(queues), std::move(tx), stop, start,
                    std::ref(util::steady_thread_clock()));

  bench::ThreadTimes t0, t1;
  std::map<std::string, std::uint64_t> s0, s1;
  rt.block_on([&](net::posix::stream_descriptor input, audio::BlockReceiver blocks) -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    auto writer = runtime::spawn(runtime::base_executor(ex), audio::wav::write_stream(std::move(input), std::move(blocks)));
    net::steady_timer timer(ex, 200ms);  // past the start-up
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    t0 = bench::ThreadTimes::now();
    s0 = switches_by_name();
    timer.expires_after(length);
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    t1 = bench::ThreadTimes::now();
    s1 = switches_by_name();
    stop->store(true);
    co_await writer.join();
  }(net::posix::stream_descriptor(rt.executor(), fds[1]), std::move(rx)));
  clock.join();
  reader.join();
  const auto blocks = std::uint64_t(length / audio::clock::kBlockInterval);
  return measure("audio-clock", workers, blocks, t0, t1, s0, s1);
}

/// The floor: one thread sleeping to the same deadlines and writing one block per deadline itself.
Figures floor_run(std::chrono::seconds length) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  std::thread reader = drain(fds[0]);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    util::name_this_thread("bench-floor");
    const std::vector<std::uint8_t> block(3840);
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t k = 1; !stop.load(); ++k) {
      std::this_thread::sleep_until(start + k * audio::clock::kBlockInterval);
      if (::write(fds[1], block.data(), block.size()) != ssize_t(block.size())) break;
    }
    ::close(fds[1]);
  });
  std::this_thread::sleep_for(200ms);
  const auto t0 = bench::ThreadTimes::now();
  const auto s0 = switches_by_name();
  std::this_thread::sleep_for(length);
  const auto t1 = bench::ThreadTimes::now();
  const auto s1 = switches_by_name();
  stop.store(true);
  writer.join();
  reader.join();
  return measure("bench-floor", "", std::uint64_t(length / audio::clock::kBlockInterval), t0, t1, s0, s1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, repeat = 3, workers = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::max(1, std::atoi(argv[i] + 10));
    if (std::strncmp(argv[i], "--repeat=", 9) == 0) repeat = std::max(1, std::atoi(argv[i] + 9));
    if (std::strncmp(argv[i], "--workers=", 10) == 0) workers = std::max(0, std::atoi(argv[i] + 10));
  }
  std::vector<double> clock, rt, total, floor, ratio, sw, floor_sw;
  std::printf("load before: %s\n", [] {
    std::ifstream in("/proc/loadavg");
    std::string l;
    std::getline(in, l);
    return l;
  }().c_str());
  for (int r = 0; r < repeat; ++r) {
    const Figures p = product_run(std::chrono::seconds(seconds), unsigned(workers));
    const Figures f = floor_run(std::chrono::seconds(seconds));
    std::printf("run %d: audio clock %.1f us, runtime %.1f us, together %.1f us, %.2f switches per block; "
                "floor %.1f us, %.2f switches\n",
                r + 1, p.clock_us, p.runtime_us, p.total_us(), p.switches, f.clock_us, f.switches);
    clock.push_back(p.clock_us);
    rt.push_back(p.runtime_us);
    total.push_back(p.total_us());
    sw.push_back(p.switches);
    floor.push_back(f.clock_us);
    floor_sw.push_back(f.switches);
    ratio.push_back(p.total_us() / std::max(f.clock_us, 1e-3));
  }
  std::printf("figure-info: audio path CPU per 10 ms block: clock thread %.1f us, runtime %.1f us, %.2f switches "
              "(floor %.1f us, %.2f switches)\n",
              median(clock), median(rt), median(sw), median(floor), median(floor_sw));
  std::printf("figure-info: audio path CPU per block / one thread sleeping and writing: %.2f (%.1f us against %.1f "
              "us)\n",
              median(ratio), median(total), median(floor));
}
