// One streaming attempt (`once`), in steps, each a function here:
//  1. stop_requested: a stop that came before anything started ends the attempt with nothing started.
//  2. check_microphone: the microphone permission when the configuration wants it, raced against a stop.
//  3. start_relay: the loopback-to-TLS relay FFmpeg publishes through, unless it publishes to a local MediaMTX.
//  4. start_ffmpeg: FFmpeg with the stream command line, its progress read into snapshots, its errors a tail.
//  5-7. start_captures: the capture-stop channel, audio capture, video capture; a failed start reaps FFmpeg.
//  8-9. start_feeds: the pacer on FFmpeg's video pipe; the audio clock and the WAV writer on its input.
//  10-11. Watch: the CPU-encoder flag, then the first warnings, sent as the watch begins.
//  12. Watch::run: the watch loop over FFmpeg's exit, progress, warnings, capture stops, the relay and a stop.
//  13. tear_down: captures released in order, the relay given a second, writer aborted, pacer joined; the end.
// When FFmpeg could not be killed or waited for, `stream` abandons the relay and threads and ends with the error.
#include "mac/transmitter/attempt.h"

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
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
#include "core/util/dispatch.h"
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

// The inputs of the attempt's selects, in the order of their arms (each named beside it, `runtime::as`).
struct MicCheck {
  enum Input : std::size_t { answer, stop, last = stop };
};
struct WatchInput {
  enum Input : std::size_t { exit, progress, warnings, capture_stop, relay_end, stop, last = stop };
};

/// Whether the microphone is captured, and the base warning when it was wanted and refused.
struct Microphone {
  bool captured = false;
  std::optional<std::string> warning;
};

// None when the stop won.
net::awaitable<std::optional<Microphone>> check_microphone(runtime::BlockingPool pool, AttemptInputs& in) {
  Microphone mic;
  if (!in.config.microphone) co_return mic;
  auto ex = co_await net::this_coro::executor;
  auto check = runtime::spawn(ex, [](runtime::BlockingPool pool) -> net::awaitable<bool> {
    try {
      auto ask = [] { return audio::mic::permitted(); };
      co_return co_await runtime::spawn_blocking(pool, ask);
    } catch (const boost::system::system_error&) {
      throw;  // cancelled: the stop branch won
    } catch (...) {
      co_return false;  // a failing check counts as a refusal
    }
  }(pool));
  const StopArm stopped{&in.stop};
  auto got = co_await runtime::select(runtime::as<MicCheck::answer>(runtime::joined(check)),
                                      runtime::as<MicCheck::stop>(stopped));
  if (util::alternative<MicCheck::Input>(got) == MicCheck::stop) co_return std::nullopt;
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

// The relay's connect limit runs on the attempt's clock; the other limits keep their defaults.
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
  runtime::Receiver<util::Unit> errors_open;  // closes once the error reader has ended (its sink holds the sender)

  // Asks for FFmpeg to be killed and waits for its exit; a failure of either is ignored.
  net::awaitable<void> kill_and_reap() {
    child->kill();
    (void)co_await child->wait();
  }

  // The error tail with `secret` masked, once the error reader has read to the end of FFmpeg's output (the lines
  // FFmpeg printed as it died may still be in the pipe when its exit is seen), or after a second on `clock`.
  net::awaitable<std::string> settled_tail(runtime::Clock& clock, const std::string& secret) {
    const auto limit = clock.now() + std::chrono::seconds(1);
    (void)co_await runtime::select(runtime::recv_or_end(errors_open), runtime::until(clock, limit));
    co_return util::masked(tail->text(), {secret});
  }
};

util::Result<Ffmpeg> start_ffmpeg(net::any_io_executor ex, const AttemptInputs& in, std::uint16_t port) {
  const args::Target target{in.settings.path, in.settings.password, port};
  const auto command = args::args(in.config, in.encoder, target, 0);
  auto [progress_tx, progress_rx] = runtime::unbounded<policy::Progress>();
  auto [errors_tx, errors_rx] = runtime::unbounded<util::Unit>();
  auto tail = std::make_shared<policy::StderrTail>();
  auto parser = std::make_shared<policy::ProgressParser>();
  auto spawned = process::spawn(
      ex, in.settings.ffmpeg, command,
      [parser, tx = progress_tx](std::string line) {
        if (auto snapshot = parser->line(line)) return tx.send(*snapshot);
        return !tx.is_closed();
      },
      [tail, open = errors_tx](std::string line) { tail->push(std::move(line)); });
  progress_tx = {};
  errors_tx = {};
  if (!spawned) return util::err("could not start FFmpeg: " + spawned.error().message());
  return Ffmpeg{std::make_shared<process::Child>(std::move(spawned->child)), std::move(spawned->stdin_pipe),
                std::move(spawned->video), std::move(progress_rx), std::move(tail), std::move(errors_rx)};
}

// Whether the target is still listed, asked on the blocking pool (the framework may take its time to answer).
net::awaitable<bool> target_exists(runtime::BlockingPool pool, capture::video::Target target) {
  auto ask = [target] { return capture::video::target_exists(target); };
  co_return co_await runtime::spawn_blocking(pool, std::move(ask));
}

// A stop asked for while the attempt was starting.
bool stop_requested(const AttemptInputs& in) { return *in.stop.borrow() || in.stop.is_closed(); }

/// The captures of one attempt, released as one job, video first: each release waits for the capture framework.
struct Captures {
  std::optional<capture::video::Video> video;
  std::optional<audio::sck::Audio> audio;
  bool held() const { return video || audio; }
  void operator()() {
    video.reset();
    audio.reset();
  }
};

/// The capture side of one attempt: audio and video capture, the pacer thread, the audio clock's and the WAV
/// writer's feed, and the channel both captures report their stops on. Owned by the attempt from its captures on.
/// `release` is the one stop order, on every orderly end: the threads' stop flag (the pacer and the audio clock
/// end at their next check), then the video capture, then the audio capture, on the blocking pool. Dropped
/// without it (the attempt aborted at a wait), it sets the flag, hands the captures to the pool without waiting
/// and lets the pacer go.
struct Capture {
  explicit Capture(runtime::BlockingPool pool) : pool(pool) {}
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() {
    stop_flag->store(true);
    if (captures.held()) net::post(pool, std::exchange(captures, {}));
  }

  net::awaitable<void> release() {
    stop_flag->store(true);
    if (!captures.held()) co_return;
    auto job = std::exchange(captures, {});
    co_await runtime::spawn_blocking(pool, std::move(job));
  }

  runtime::BlockingPool pool;
  runtime::Receiver<capture::video::Stop> stops;  // both captures hold senders
  std::optional<audio::sck::WarningsReceiver> warnings;
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> late = std::make_shared<std::atomic<std::uint64_t>>(0);
  Captures captures;
  util::PooledThread pacer;  // joined at the teardown, let go on any other exit
  runtime::Task<void> writer;
};

/// How the attempt ends when the capture side did not start: its end, or the video start's error, which ends it
/// as a capture stop does once the target was looked up.
struct NotStarted {
  util::Result<Ended> end = Ended{Ended::Stopped{}};
  std::optional<std::string> video_error = std::nullopt;
};

/// What the started captures hand to the feeds: the frame size, the latest-frame slot and the mixer's queues.
struct Feeds {
  Size size;
  std::shared_ptr<capture::LatestFrame> slot;
  std::vector<std::shared_ptr<audio::mixer::Queue>> queues;
};

// `capture` holds what started; the feeds when both captures run and no stop came.
net::awaitable<util::Result<Feeds, NotStarted>> start_captures(runtime::BlockingPool pool, const AttemptInputs& in,
                                                               const Microphone& mic, Capture& capture) {
  auto [capture_tx, capture_rx] = runtime::unbounded<capture::video::Stop>();
  capture.stops = std::move(capture_rx);

  util::Result<audio::sck::Started> audio_started = util::err("");
  // The job is a named local: a capturing lambda inside a co_await expression is miscompiled by g++ 12.
  auto start_audio = [exclusions = in.exclusions, microphone = mic.captured, base_warning = mic.warning,
                      tx = capture_tx]() mutable {
    return audio::sck::start(std::move(exclusions), microphone, base_warning, tx);
  };
  try {
    audio_started = co_await runtime::spawn_blocking(pool, std::move(start_audio));
  } catch (...) {
    co_return util::Err{NotStarted{util::err("audio start failed: " + describe_exception(std::current_exception()))}};
  }
  if (!audio_started) {
    co_return util::Err{NotStarted{Ended{Ended::Crashed{"Audio capture: " + audio_started.error()}}}};
  }
  capture.captures.audio.emplace(*audio_started);
  capture.warnings.emplace(std::move(audio_started->warnings));
  if (stop_requested(in)) co_return util::Err{NotStarted{}};

  Feeds feeds{frame_size(in.config.resolution), std::make_shared<capture::LatestFrame>(),
              std::move(audio_started->queues)};
  auto start_video = [target = in.target, size = feeds.size, fps = static_cast<std::int32_t>(in.config.fps),
                      slot = feeds.slot, tx = std::move(capture_tx)] {
    return capture::video::start(target, size.width, size.height, fps, slot, tx);
  };
  auto video_started = co_await runtime::spawn_blocking(pool, std::move(start_video));
  if (!video_started) co_return util::Err{NotStarted{.video_error = video_started.error()}};
  capture.captures.video.emplace(std::move(video_started).value());
  if (stop_requested(in)) co_return util::Err{NotStarted{}};
  co_return feeds;
}

// The pacer and the audio clock share one start instant; the writer shares nothing with the attempt: on a strand
// of its own it is woken once per block.
void start_feeds(net::any_io_executor ex, const AttemptInputs& in, Ffmpeg& ffmpeg, Capture& capture, Feeds feeds) {
  const auto start = util::steady_thread_clock().now();
  const Size size = feeds.size;
  capture.pacer = util::PooledThread(std::thread(capture::run_pacer, std::move(ffmpeg.video_pipe), feeds.slot,
                                                 size.width, size.height, in.config.fps, start, capture.stop_flag,
                                                 capture.late, std::ref(util::steady_thread_clock())));

  auto [block_tx, block_rx] = audio::make_block_channel(kBlockCapacity);
  std::thread(audio::clock::run_clock_from, audio::mixer::Mixer(std::move(feeds.queues)), std::move(block_tx),
              capture.stop_flag, start, std::ref(util::steady_thread_clock()))
      .detach();
  capture.writer = runtime::spawn(runtime::base_executor(ex),
                                  audio::wav::write_stream(std::move(ffmpeg.stdin_pipe), std::move(block_rx)));
}

/// What the watch loop learnt for the end of the attempt.
struct Facts {
  bool stopped = false;
  std::optional<std::string> capture_message;
  std::optional<tls_relay::Outcome> relay_end;
  std::optional<ExitResult> exit;
  std::optional<std::string> failure;  // killing or waiting for FFmpeg failed
};

/// The statuses the running stream sends, until something ends it.
class Watch {
 public:
  Watch(runtime::Clock& clock, const AttemptInputs& in, Ffmpeg& ffmpeg, RelayRun& relay, Capture& capture)
      : clock_(clock), in_(in), ffmpeg_(ffmpeg), relay_(relay), capture_(capture), warnings_(*capture.warnings),
        cpu_(in.encoder.encoder == "libx264") {}

  // Runs until FFmpeg has exited (by itself, or after the kill for a stop or a capture stop) or could not be
  // stopped or waited for. Starts `relay_task`, which gives the relay's outcome, when a relay runs.
  net::awaitable<Facts> run(runtime::Task<tls_relay::Outcome>& relay_task) {
    send_first_warnings();
    auto ex = co_await net::this_coro::executor;
    exit_task_ = runtime::spawn(ex, wait_exit(ffmpeg_.child));
    if (relay_.relay()) relay_task = runtime::spawn(ex, relay_outcome(relay_.guard.relay));
    while (!facts_.exit && !facts_.failure) {
      const StopArm stopped{&in_.stop};
      auto got = co_await runtime::select(
          runtime::as<WatchInput::exit>(runtime::joined(exit_task_)),
          runtime::as<WatchInput::progress>(runtime::recv(ffmpeg_.progress)),
          runtime::as<WatchInput::warnings>(runtime::changed(warnings_)),
          runtime::as<WatchInput::capture_stop>(runtime::recv(capture_.stops)),
          runtime::as<WatchInput::relay_end>(runtime::only_if(relay_.relay() != nullptr, runtime::joined(relay_task))),
          runtime::as<WatchInput::stop>(stopped));
      switch (util::alternative<WatchInput::Input>(got)) {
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
  audio::exclusions::Warnings current_warnings() { return *warnings_.borrow(); }

  // The list as the audio capture started it, marked seen.
  void send_first_warnings() { send_warnings(*warnings_.borrow_and_update()); }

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
  audio::sck::WarningsReceiver& warnings_;
  const bool cpu_;
  policy::Slowness slowness_ = policy::Slowness::none;
  policy::StatsMeter stats_meter_;
  policy::UploadWatch upload_watch_;
  std::optional<protocol::Stats> last_stats_;
  bool started_sent_ = false;
  runtime::Task<ExitResult> exit_task_;
  Facts facts_;
};

// After FFmpeg has exited.
net::awaitable<Ended> tear_down(Env& env, const AttemptInputs& in, Capture& capture, RelayRun& relay,
                               runtime::Task<tls_relay::Outcome>& relay_task, Ffmpeg& ffmpeg, Facts facts) {
  co_await capture.release();
  if (relay.relay() && !facts.relay_end) {
    if (auto outcome = co_await relay_task.join_for(std::chrono::seconds(1), *env.clock))
      facts.relay_end = std::move(*outcome);
  }
  capture.writer.abort();
  co_await capture.pacer.join(env.pool);
  const std::string text = co_await ffmpeg.settled_tail(*env.clock, in.settings.password);
  bool exists = true;
  if (facts.capture_message) exists = co_await target_exists(env.pool, in.target);
  const auto& status = facts.exit->value();
  co_return ended({.exited = status.exited,
                   .code = static_cast<std::uint8_t>(status.code),
                   .stopped = facts.stopped,
                   .capture = facts.capture_message,
                   .target_exists = exists,
                   .error = text,
                   .relay = facts.relay_end});
}

// With FFmpeg running: the captures, the feeds, the watch loop and the tear-down. Every orderly end of the
// capture start releases what started and reaps FFmpeg the same way, an exception included (rethrown after).
net::awaitable<util::Result<Ended>> stream(Env env, AttemptInputs& in, const Microphone& mic, RelayRun& relay,
                                           Ffmpeg& ffmpeg) {
  auto ex = co_await net::this_coro::executor;
  Capture capture(env.pool);
  std::optional<NotStarted> not_started;
  std::exception_ptr thrown;
  try {
    auto started = co_await start_captures(env.pool, in, mic, capture);
    if (started)
      start_feeds(ex, in, ffmpeg, capture, std::move(started).value());
    else
      not_started = std::move(started).error();
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown || not_started) {
    co_await capture.release();
    co_await ffmpeg.kill_and_reap();
    if (thrown) std::rethrow_exception(thrown);
    if (!not_started->video_error) co_return std::move(not_started->end);
    const bool exists = co_await target_exists(env.pool, in.target);
    co_return ended({.capture = not_started->video_error, .target_exists = exists});
  }

  runtime::Task<tls_relay::Outcome> relay_task;
  Watch watch(*env.clock, in, ffmpeg, relay, capture);
  auto facts = co_await watch.run(relay_task);

  if (facts.failure) {
    // FFmpeg may still run: the pacer and the writer end when their pipes break, so nothing here waits for
    // them; dropping the capture sets the stop flag, which still ends the threads at their next check, and
    // hands the captures to the pool for release.
    if (auto* running = relay.relay()) running->abort();
    co_return util::err(*facts.failure);
  }
  co_return co_await tear_down(env, in, capture, relay, relay_task, ffmpeg, std::move(facts));
}

}  // namespace

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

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
  if (stop_requested(in)) co_return Ended{Ended::Stopped{}};
  auto ex = co_await net::this_coro::executor;

  auto mic = co_await check_microphone(env.pool, in);
  if (!mic) co_return Ended{Ended::Stopped{}};

  auto relay = co_await start_relay(in.settings, *env.clock);
  if (!relay) co_return util::err(relay.error());
  if (stop_requested(in)) co_return Ended{Ended::Stopped{}};

  auto ffmpeg = start_ffmpeg(ex, in, relay->port);
  if (!ffmpeg) co_return util::err(ffmpeg.error());

  co_return co_await stream(env, in, *mic, *relay, *ffmpeg);
}

}  // namespace transmitter
