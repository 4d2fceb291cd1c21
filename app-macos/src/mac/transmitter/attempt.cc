#include "mac/transmitter/attempt.h"

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "mac/audio/block_channel.h"
#include "mac/audio/clock.h"
#include "mac/audio/mic.h"
#include "mac/audio/mixer.h"
#include "mac/audio/wav.h"
#include "mac/capture/latest_frame.h"
#include "mac/capture/pacer.h"
#include "core/runtime/channel.h"
#include "core/runtime/select.h"
#include "core/runtime/task.h"
#include "mac/transmitter/args.h"
#include "core/transmitter/policy/progress.h"
#include "core/transmitter/policy/stats_meter.h"
#include "core/transmitter/policy/stderr_tail.h"
#include "core/transmitter/policy/upload_watch.h"
#include "core/transmitter/policy/warnings.h"
#include "mac/transmitter/process.h"
#include "core/util/masked.h"
#include "mac/util/pooled_thread.h"
#include "mac/util/thread_clock.h"

namespace transmitter {

namespace {

using policy::Ended;
using ExitResult = util::Result<process::ExitStatus, std::error_code>;

constexpr std::string_view kMicDenied = "Microphone access denied: the stream goes without the microphone";
constexpr std::size_t kBlockCapacity = 50;

struct Size {
  std::uint32_t width;
  std::uint32_t height;
};

// The same rule as the command line's output size.
Size frame_size(std::uint32_t resolution) {
  if (resolution == 720) return {1280, 720};
  if (resolution == 1440) return {2560, 1440};
  return {1920, 1080};
}

// The waits hold their object: an abandoned wait may resume after the attempt let go of it.
net::awaitable<ExitResult> wait_exit(std::shared_ptr<process::Child> child) { co_return co_await child->wait(); }

net::awaitable<tls_relay::Outcome> relay_outcome(std::shared_ptr<tls_relay::Relay> relay) {
  try {
    co_return co_await relay->outcome();
  } catch (const std::exception& e) {
    co_return tls_relay::RelayError::from(tls_relay::IoError{tls_relay::IoKind::Other, e.what(), {}});
  }
}

/// Aborts the relay task when the attempt lets go of it, whoever else still holds the handle.
struct AbortOnDrop {
  std::shared_ptr<tls_relay::Relay> relay;
  AbortOnDrop() = default;
  AbortOnDrop(AbortOnDrop&& other) noexcept : relay(std::move(other.relay)) {}
  AbortOnDrop& operator=(AbortOnDrop&&) = delete;
  ~AbortOnDrop() {
    if (relay) relay->abort();
  }
};

// The inputs of the attempt's selects, in the order they are polled.
struct MicCheck {
  enum Input : std::size_t { answer, stop, count };
};
struct WatchInput {
  enum Input : std::size_t { exit, progress, warnings, capture_stop, relay_end, stop, count };
};

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

/// Whether the microphone is captured, and the base warning when it was wanted and refused.
struct Microphone {
  bool captured = false;
  std::optional<std::string> warning;
};

// Step 2: the microphone permission when the configuration wants it, raced against a stop; none when the stop won.
net::awaitable<std::optional<Microphone>> check_microphone(runtime::BlockingPool pool, AttemptInputs& in) {
  Microphone mic;
  if (!in.config.microphone) co_return mic;
  auto ex = co_await net::this_coro::executor;
  auto check = runtime::spawn(ex, [](runtime::BlockingPool pool) -> net::awaitable<bool> {
    try {
      co_return co_await runtime::spawn_blocking(pool, [] { return audio::mic::permitted(); });
    } catch (const boost::system::system_error&) {
      throw;  // cancelled: the stop branch won
    } catch (...) {
      co_return false;  // a failing check counts as a refusal
    }
  }(pool));
  auto got = co_await runtime::select(runtime::joined(check), StopArm{&in.stop});
  static_assert(std::variant_size_v<decltype(got)> == MicCheck::count);
  if (got.index() == MicCheck::stop) co_return std::nullopt;
  mic.captured = std::get<MicCheck::answer>(got);
  if (!mic.captured) mic.warning = std::string(kMicDenied);
  co_return mic;
}

/// The relay FFmpeg publishes through (none with a Direct port) and the port FFmpeg publishes to. Dropping it
/// aborts the relay task.
struct RelayRun {
  std::shared_ptr<tls_relay::RelayMeter> meter;
  AbortOnDrop guard;
  std::uint16_t port = 0;

  tls_relay::Relay* relay() const { return guard.relay.get(); }
};

// Step 3: the relay, unless FFmpeg publishes straight to the local MediaMTX. Its connect limit runs on the
// attempt's clock; the other limits keep their defaults.
net::awaitable<util::Result<RelayRun>> start_relay(const Settings& settings, runtime::Clock& clock) {
  RelayRun run;
  if (settings.direct_port) {
    run.port = *settings.direct_port;
    co_return run;
  }
  run.meter = std::make_shared<tls_relay::RelayMeter>();
  tls_relay::Timeouts timeouts;
  timeouts.connect_clock = &clock;
  auto started = co_await tls_relay::start_metered(run.meter, settings.media_host, settings.media_port,
                                                   settings.certificate, timeouts);
  if (!started) co_return util::err("could not start the relay: " + started.error().text);
  run.guard.relay = std::make_shared<tls_relay::Relay>(std::move(started).value());
  run.port = run.guard.relay->port();
  co_return run;
}

/// A started FFmpeg: the child (shared with its exit wait), its two input pipes, its progress and its error tail.
struct Ffmpeg {
  std::shared_ptr<process::Child> child;
  net::posix::stream_descriptor stdin_pipe;
  util::UniqueFd video_pipe;
  runtime::Receiver<policy::Progress> progress;
  std::shared_ptr<policy::StderrTail> tail;

  // Asks for FFmpeg to be killed and waits for its exit; a failure of either is ignored.
  net::awaitable<void> kill_and_reap() {
    child->kill();
    (void)co_await child->wait();
  }
};

// Step 4: FFmpeg, with its progress folded into snapshots and its error output into the tail.
util::Result<Ffmpeg> start_ffmpeg(net::any_io_executor ex, const AttemptInputs& in, std::uint16_t port) {
  const args::Target target{in.settings.path, in.settings.password, port};
  const auto command = args::args(in.config, in.encoder, target, 0);
  auto [progress_tx, progress_rx] = runtime::unbounded<policy::Progress>();
  auto tail = std::make_shared<policy::StderrTail>();
  auto parser = std::make_shared<policy::ProgressParser>();
  auto spawned = process::spawn(
      ex, in.settings.ffmpeg, command,
      [parser, tx = progress_tx](std::string line) {
        if (auto snapshot = parser->line(line)) return tx.send(*snapshot);
        return !tx.is_closed();
      },
      [tail](std::string line) { tail->push(std::move(line)); });
  progress_tx = {};
  if (!spawned) return util::err("could not start FFmpeg: " + spawned.error().message());
  return Ffmpeg{std::make_shared<process::Child>(std::move(spawned->child)), std::move(spawned->stdin_pipe),
                std::move(spawned->video), std::move(progress_rx), std::move(tail)};
}

/// The running capture side of one attempt: audio and video capture, the pacer thread, the audio clock's and the
/// WAV writer's feed. Destroying it (or `stop`) is the fixed-order stop: the threads' stop flag (the pacer and the
/// audio clock end at their next check), then the video capture, then the audio capture; then the writer task
/// is aborted and a pacer not joined meanwhile is detached.
struct Capture {
  runtime::Receiver<capture::video::Stop> stops;  // both captures hold senders
  audio::sck::WarningsReceiver warnings;
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> late = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<audio::sck::Audio> audio;
  std::optional<capture::video::Video> video;
  util::PooledThread pacer;  // joined at the teardown, detached on any other exit
  runtime::Task<void> writer;

  // Takes the started audio capture's warnings receiver.
  Capture(runtime::Receiver<capture::video::Stop> stops, audio::sck::Started& audio_started)
      : stops(std::move(stops)), warnings(std::move(audio_started.warnings)), audio(std::in_place, audio_started) {}
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() { stop(); }

  void stop() {
    stop_flag->store(true);
    video.reset();
    audio.reset();
  }
};

/// The capture running, or how the attempt ends because it could not start.
using CaptureStart = std::variant<std::unique_ptr<Capture>, util::Result<Ended>>;

// Steps 5 to 9: the capture-stop channel, audio capture, video capture, the pacer, and the audio path (the clock
// thread mixes into the block channel, the writer task feeds FFmpeg's input).
net::awaitable<CaptureStart> start_capture(runtime::BlockingPool pool, const AttemptInputs& in,
                                           const Microphone& mic, Ffmpeg& ffmpeg) {
  auto [capture_tx, capture_rx] = runtime::unbounded<capture::video::Stop>();

  util::Result<audio::sck::Started> audio_started = util::err("");
  // The job is a named local: a capturing lambda inside a co_await expression is miscompiled by g++ 12.
  auto start_audio = [exclusions = in.exclusions, microphone = mic.captured, base_warning = mic.warning,
                      tx = capture_tx]() mutable {
    return audio::sck::start(std::move(exclusions), microphone, base_warning, tx);
  };
  try {
    audio_started = co_await runtime::spawn_blocking(pool, std::move(start_audio));
  } catch (...) {
    co_return util::Result<Ended>(util::err("audio start failed: " + describe_exception(std::current_exception())));
  }
  if (!audio_started) {
    co_await ffmpeg.kill_and_reap();
    co_return util::Result<Ended>(Ended{Ended::Crashed{"Audio capture: " + audio_started.error()}});
  }
  auto capture = std::make_unique<Capture>(std::move(capture_rx), *audio_started);
  auto queues = audio_started->queues;

  const Size size = frame_size(in.config.resolution);
  auto slot = std::make_shared<capture::LatestFrame>();
  auto video_started = capture::video::start(in.target, size.width, size.height,
                                             static_cast<std::int32_t>(in.config.fps), slot, capture_tx);
  capture_tx = {};
  if (!video_started) {
    capture->audio.reset();
    co_await ffmpeg.kill_and_reap();
    const bool exists = capture::video::target_exists(in.target);
    co_return util::Result<Ended>(ended({.capture = video_started.error(), .target_exists = exists}));
  }
  capture->video.emplace(std::move(video_started).value());

  const auto start = util::steady_thread_clock().now();
  capture->pacer = util::PooledThread(std::thread(capture::run_pacer, std::move(ffmpeg.video_pipe), slot, size.width,
                                           size.height, in.config.fps, start, capture->stop_flag, capture->late,
                                           std::ref(util::steady_thread_clock())));

  auto [block_tx, block_rx] = audio::make_block_channel(kBlockCapacity);
  std::thread(audio::clock::run_clock_from, audio::mixer::Mixer(queues), std::move(block_tx), capture->stop_flag,
              start, std::ref(util::steady_thread_clock()))
      .detach();
  auto ex = co_await net::this_coro::executor;
  // The writer shares nothing with the attempt: on a strand of its own it is woken once per block.
  capture->writer = runtime::spawn(runtime::base_executor(ex),
                                   audio::wav::write_stream(std::move(ffmpeg.stdin_pipe), std::move(block_rx)));
  co_return std::move(capture);
}

/// What the watch loop learnt for the end of the attempt.
struct Facts {
  bool stopped = false;
  std::optional<std::string> capture_message;
  std::optional<tls_relay::Outcome> relay_end;
  std::optional<ExitResult> exit;
  std::optional<std::string> failure;  // killing or waiting for FFmpeg failed
};

/// Steps 10 and 11 and the watch loop: the statuses the running stream sends, until something ends it.
class Watch {
 public:
  Watch(runtime::Clock& clock, const AttemptInputs& in, Ffmpeg& ffmpeg, RelayRun& relay, Capture& capture)
      : clock_(clock), in_(in), ffmpeg_(ffmpeg), relay_(relay), capture_(capture),
        cpu_(in.encoder.encoder == "libx264") {}

  // Runs until FFmpeg has exited (by itself, or after the kill for a stop or a capture stop) or could not be
  // stopped or waited for. Starts `relay_task`, which gives the relay's outcome, when a relay runs.
  net::awaitable<Facts> run(runtime::Task<tls_relay::Outcome>& relay_task) {
    send_warnings(*capture_.warnings.borrow_and_update());
    auto ex = co_await net::this_coro::executor;
    exit_task_ = runtime::spawn(ex, wait_exit(ffmpeg_.child));
    if (relay_.relay()) relay_task = runtime::spawn(ex, relay_outcome(relay_.guard.relay));
    while (!facts_.exit && !facts_.failure) {
      auto got = co_await runtime::select(runtime::joined(exit_task_), runtime::recv(ffmpeg_.progress),
                                          runtime::changed(capture_.warnings), runtime::recv(capture_.stops),
                                          runtime::only_if(relay_.relay() != nullptr, runtime::joined(relay_task)),
                                          StopArm{&in_.stop});
      static_assert(std::variant_size_v<decltype(got)> == WatchInput::count);
      switch (got.index()) {
        case WatchInput::exit:
          facts_.exit = std::get<WatchInput::exit>(std::move(got));
          break;
        case WatchInput::progress:
          on_progress(std::get<WatchInput::progress>(std::move(got)));
          break;
        case WatchInput::warnings:
          send_warnings(current_warnings());
          break;
        case WatchInput::capture_stop: {
          auto stop = std::get<WatchInput::capture_stop>(std::move(got));
          if (stop.error)
            facts_.capture_message = std::move(stop.error);
          else
            facts_.stopped = true;
          co_await kill_then_wait();
          break;
        }
        case WatchInput::relay_end:
          facts_.relay_end = std::get<WatchInput::relay_end>(std::move(got));
          break;
        case WatchInput::stop:
          facts_.stopped = true;
          co_await kill_then_wait();
          break;
      }
      if (facts_.exit && !*facts_.exit) facts_.failure = "could not wait for FFmpeg: " + facts_.exit->error().message();
    }
    co_return std::move(facts_);
  }

 private:
  audio::exclusions::Warnings current_warnings() { return *capture_.warnings.borrow(); }

  void send_warnings(const audio::exclusions::Warnings& list) {
    in_.status.send(Status{Status::Warnings{policy::warnings(list, cpu_, slowness_)}});
  }

  void on_progress(policy::Progress snapshot) {
    if (!started_sent_ && snapshot.frame != 0) {
      started_sent_ = true;
      in_.status.send(Status{Status::Started{in_.encoder.codec}});
    }
    snapshot.drop_frames = capture_.late->load();
    const auto now = clock_.now();
    std::optional<tls_relay::RelayMeter::Sample> relay_sample;
    if (relay_.meter) relay_sample = relay_.meter->sample();
    if (auto stats = stats_meter_.update(now, snapshot, relay_sample)) {
      stats->encoder = in_.encoder.encoder;
      last_stats_ = *stats;
      in_.status.send(Status{std::move(*stats)});
    }
    const bool behind = upload_watch_.update(now, snapshot, in_.config.fps);
    const auto next = policy::slowness(behind, last_stats_);
    if (next != slowness_) {
      slowness_ = next;
      send_warnings(current_warnings());
    }
  }

  net::awaitable<void> kill_then_wait() {
    if (auto error = ffmpeg_.child->kill()) {
      facts_.failure = "could not stop FFmpeg: " + error.message();
      co_return;
    }
    facts_.exit = co_await exit_task_.join();
  }

  runtime::Clock& clock_;
  const AttemptInputs& in_;
  Ffmpeg& ffmpeg_;
  RelayRun& relay_;
  Capture& capture_;
  const bool cpu_;
  policy::Slowness slowness_ = policy::Slowness::none;
  policy::StatsMeter stats_meter_;
  policy::UploadWatch upload_watch_;
  std::optional<protocol::Stats> last_stats_;
  bool started_sent_ = false;
  runtime::Task<ExitResult> exit_task_;
  Facts facts_;
};

// Teardown, after FFmpeg has exited: the capture stopped in its fixed order, the relay given a second to report,
// the writer aborted and the pacer joined; then how the attempt ended.
net::awaitable<Ended> teardown(Env& env, const AttemptInputs& in, Capture& capture, RelayRun& relay,
                               runtime::Task<tls_relay::Outcome>& relay_task, const Ffmpeg& ffmpeg, Facts facts) {
  capture.stop();
  if (relay.relay() && !facts.relay_end) {
    if (auto outcome = co_await relay_task.join_for(std::chrono::seconds(1), *env.clock))
      facts.relay_end = std::move(*outcome);
  }
  capture.writer.abort();
  co_await capture.pacer.join(env.pool);
  const std::string text = util::masked(ffmpeg.tail->text(), {in.settings.password});
  const bool exists = facts.capture_message ? capture::video::target_exists(in.target) : true;
  const auto& status = facts.exit->value();
  co_return ended({.exited = status.exited,
                   .code = static_cast<std::uint8_t>(status.code),
                   .stopped = facts.stopped,
                   .capture = facts.capture_message,
                   .target_exists = exists,
                   .error = text,
                   .relay = facts.relay_end});
}

}  // namespace

Ended ended(const EndFacts& facts) {
  if (facts.stopped) return {Ended::Stopped{}};
  if (facts.capture) {
    if (facts.target_exists) return {Ended::Crashed{"Capture stopped: " + *facts.capture}};
    return {Ended::SourceGone{}};
  }
  auto result =
      policy::classify(facts.exited ? std::optional<int>(facts.code) : std::nullopt, false, facts.error, facts.relay);
  if (std::holds_alternative<Ended::SourceGone>(result.kind)) return {Ended::Crashed{"FFmpeg stopped on its own"}};
  return result;
}

net::awaitable<util::Result<Ended>> once(Env env, AttemptInputs in) {
  // 1. A stop that came before anything started.
  if (*in.stop.borrow() || in.stop.is_closed()) co_return Ended{Ended::Stopped{}};
  auto ex = co_await net::this_coro::executor;

  // 2. Microphone permission, raced against a stop.
  auto mic = co_await check_microphone(env.pool, in);
  if (!mic) co_return Ended{Ended::Stopped{}};

  // 3. Relay, unless FFmpeg publishes straight to the local MediaMTX.
  auto relay = co_await start_relay(in.settings, *env.clock);
  if (!relay) co_return util::err(relay.error());

  // 4. FFmpeg.
  auto ffmpeg = start_ffmpeg(ex, in, relay->port);
  if (!ffmpeg) co_return util::err(ffmpeg.error());

  // 5 to 9. Capture, pacer and audio path.
  auto started = co_await start_capture(env.pool, in, *mic, *ffmpeg);
  if (auto* end = std::get_if<util::Result<Ended>>(&started)) co_return std::move(*end);
  auto capture = std::get<std::unique_ptr<Capture>>(std::move(started));

  // 10, 11 and the watch loop.
  runtime::Task<tls_relay::Outcome> relay_task;
  Watch watch(*env.clock, in, *ffmpeg, *relay, *capture);
  auto facts = co_await watch.run(relay_task);

  if (facts.failure) {
    // FFmpeg may still run: the pacer and the writer end when their pipes break, so nothing here waits for
    // them; releasing the capture sets the stop flag, which still ends the threads at their next check.
    capture.reset();
    if (auto* running = relay->relay()) running->abort();
    co_return util::err(*facts.failure);
  }
  co_return co_await teardown(env, in, *capture, *relay, relay_task, *ffmpeg, std::move(facts));
}

}  // namespace transmitter
