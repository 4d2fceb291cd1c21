// Encoder probing: FFmpeg encodes 15 frames of the screen (or black frames) with each candidate.
#include <atomic>
#include <set>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mac/capture/pacer.h"
#include "mac/capture/video.h"
#include "mac/encoders.h"
#include "mac/inventory/inventory.h"
#include "mac/transmitter/process.h"
#include "mac/util/pooled_thread.h"

namespace inventory {
namespace {

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr std::uint32_t kFps = 30;

/// The probe thread's body: captures monitor 0 into its own slot when it can, and paces frames into `pipe`
/// until `stop` is set or the pipe breaks. Never throws.
void feed(util::UniqueFd pipe, std::shared_ptr<std::atomic<bool>> stop) noexcept {
  try {
    auto slot = std::make_shared<capture::LatestFrame>();
    auto [stops, stop_events] = runtime::unbounded<capture::video::Stop>();
    std::optional<capture::video::Video> video;
    if (auto target = capture::video::resolve(protocol::Source::monitor(0))) {
      if (auto started = capture::video::start(*target, kWidth, kHeight, kFps, slot, std::move(stops)))
        video.emplace(std::move(started).value());
    }
    capture::run_pacer(std::move(pipe), slot, kWidth, kHeight, kFps, util::steady_thread_clock().now(), stop,
                       std::make_shared<std::atomic<std::uint64_t>>(0));
  } catch (...) {
    // The probe is judged by FFmpeg's exit alone.
  }
}

/// FFmpeg's exit status within `limit`; none on a time-out or a failed wait.
net::awaitable<std::optional<transmitter::process::ExitStatus>> wait_for(transmitter::process::Child& child,
                                                                        std::chrono::steady_clock::duration limit) {
  using namespace net::experimental::awaitable_operators;
  net::steady_timer timer(co_await net::this_coro::executor, limit);
  try {
    // operator|| cancels the loser and waits for it, so no wait on the child is left pending.
    auto first = co_await (child.wait() || timer.async_wait(net::use_awaitable));
    if (first.index() != 0) co_return std::nullopt;
    auto& waited = std::get<0>(first);
    if (!waited) co_return std::nullopt;
    co_return waited.value();
  } catch (const boost::system::system_error&) {
    // A cancelled wait: the probe thread must still be stopped and joined, so this is a failed probe.
    co_return std::nullopt;
  }
}

}  // namespace

net::awaitable<bool> probe(std::string ffmpeg, Candidate candidate, runtime::BlockingPool pool,
                           std::chrono::steady_clock::duration limit) {
  const auto args = encoders::probe_args(candidate.encoder, candidate.codec);
  // The probe reads neither output: both sinks drop every line.
  auto keep_reading = [](std::string) { return true; };
  auto ignore = [](std::string) {};
  const net::any_io_executor ex = co_await net::this_coro::executor;
  auto spawned = transmitter::process::spawn(ex, ffmpeg, args, keep_reading, ignore);
  if (!spawned) co_return false;
  auto& child = spawned->child;
  boost::system::error_code ignored;
  spawned->stdin_pipe.close(ignored);

  auto stop = std::make_shared<std::atomic<bool>>(false);
  util::PooledThread feeder(std::thread(feed, std::move(spawned->video), stop));
  // On every exit the feeder is told to stop before it is joined or, on an abort, let go (declared after it, so
  // this runs first).
  struct StopOnExit {
    std::shared_ptr<std::atomic<bool>> stop;
    ~StopOnExit() { stop->store(true); }
  } stop_on_exit{stop};

  const auto status = co_await wait_for(child, limit);
  const bool passed = status && status->exited && status->code == 0;

  stop->store(true);
  (void)child.kill();  // nothing to kill after a reaped exit: the child is held through its exit watch
  co_await feeder.join(pool);
  co_return passed;
}

net::awaitable<std::vector<protocol::Encoder>> probe_encoders(std::string ffmpeg, runtime::BlockingPool pool,
                                                              std::chrono::steady_clock::duration limit) {
  std::vector<protocol::Encoder> passed;
  std::set<std::string, std::less<>> failed_vendors;
  for (const auto& c : kCandidates) {
    if (!encoders::should_probe(c.encoder, c.codec, failed_vendors)) continue;
    if (co_await probe(ffmpeg, c, pool, limit)) {
      passed.push_back({c.codec, std::string(c.encoder)});
    } else if (c.codec == protocol::Codec::h264) {
      failed_vendors.emplace(encoders::vendor(c.encoder));
    }
  }
  co_return passed;
}

net::awaitable<protocol::Inventory> collect(std::string ffmpeg, std::shared_ptr<job::Job> /*job*/,
                                            runtime::BlockingPool pool) {
  auto list = [] { return lists(); };
  auto listed = co_await runtime::spawn_blocking(pool, list);
  auto found = co_await probe_encoders(std::move(ffmpeg), pool);
  protocol::Inventory inv;
  inv.monitors = std::move(listed.monitors);
  inv.windows = std::move(listed.windows);
  inv.apps = std::move(listed.apps);
  inv.encoders = std::move(found);
  inv.microphone = listed.microphone;
  inv.process_loopback = true;
  co_return inv;
}

net::awaitable<protocol::Inventory> refresh(protocol::Inventory previous, runtime::BlockingPool pool) {
  auto list = [] { return lists(); };
  auto listed = co_await runtime::spawn_blocking(pool, list);
  previous.monitors = std::move(listed.monitors);
  previous.windows = std::move(listed.windows);
  previous.apps = std::move(listed.apps);
  previous.microphone = listed.microphone;
  previous.process_loopback = true;
  co_return previous;
}

}  // namespace inventory
