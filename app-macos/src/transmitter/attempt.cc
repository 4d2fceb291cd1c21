/*
 * Carries one streaming attempt from its first permission check to a verdict on why it ended.
 * Captured video goes through a latest-frame slot to the pacer thread and FFmpeg's video pipe;
 * audio goes through the mixer's clock thread and a block channel to FFmpeg's input; the output
 * leaves through the relay or a direct local port. A watch loop then turns progress, warnings,
 * capture stops, relay ends and stop requests into status messages until FFmpeg has exited.
 * `ended` weighs the collected facts.
 */
#include "transmitter/attempt.h"

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "audio/block_channel.h"
#include "audio/clock.h"
#include "audio/mic.h"
#include "audio/mixer.h"
#include "audio/wav.h"
#include "capture/latest_frame.h"
#include "capture/pacer.h"
#include "runtime/channel.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "transmitter/args.h"
#include "transmitter/policy/progress.h"
#include "transmitter/policy/stats_meter.h"
#include "transmitter/policy/stderr_tail.h"
#include "transmitter/policy/upload_watch.h"
#include "transmitter/policy/warnings.h"
#include "transmitter/process.h"
#include "util/masked.h"
#include "util/thread_clock.h"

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
  // Only 720 and 1440 have sizes of their own; any other value, 1080 included, gives 1920 by 1080.
  if (resolution == 720) return {1280, 720};
  if (resolution == 1440) return {2560, 1440};
  return {1920, 1080};
}

// The waits hold their object: an abandoned wait may resume after the attempt let go of it.
net::awaitable<ExitResult> wait_exit(std::shared_ptr<process::Child> child) { co_return co_await child->wait(); }

net::awaitable<tls_relay::Outcome> relay_outcome(std::shared_ptr<tls_relay::Relay> relay) {
  // A standard exception becomes an ordinary relay error, so the attempt can weigh it like any
  // other outcome.
  try {
    co_return co_await relay->outcome();
  } catch (const std::exception& e) {
    co_return tls_relay::RelayError::from(tls_relay::IoError{tls_relay::IoKind::Other, e.what(), {}});
  }
}

/// Aborts the relay task when the attempt lets go of it, whoever else still holds the handle.
struct AbortOnDrop {
  std::shared_ptr<tls_relay::Relay> relay;
  // Starts empty, because the guard is declared before it is known whether a relay is needed.
  AbortOnDrop() = default;
  AbortOnDrop(const AbortOnDrop&) = delete;
  AbortOnDrop& operator=(const AbortOnDrop&) = delete;
  ~AbortOnDrop() {
    if (relay) relay->abort();
  }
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

}  // namespace

// Facts are weighed in order: a stop beats everything, then a capture message, then FFmpeg's own
// exit. With the message "x" the result is Crashed "Capture stopped: x" while the target exists,
// and SourceGone once it does not.
Ended ended(bool exited, std::uint8_t code, bool stopped, const std::optional<std::string>& capture,
            bool target_exists, std::string_view error, const std::optional<tls_relay::Outcome>& relay) {
  if (stopped) return {Ended::Stopped{}};
  if (capture) {
    if (target_exists) return {Ended::Crashed{"Capture stopped: " + *capture}};
    return {Ended::SourceGone{}};
  }
  auto result = policy::classify(exited ? std::optional<int>(code) : std::nullopt, false, error, relay);
  // Without a capture message there is no sign that the source went away, so that verdict is
  // turned into a crash.
  if (std::holds_alternative<Ended::SourceGone>(result.kind)) return {Ended::Crashed{"FFmpeg stopped on its own"}};
  return result;
}

net::awaitable<util::Result<Ended>> once(Env env, AttemptInputs in) {
  // 1. A stop that came before anything started.
  if (*in.stop.borrow() || in.stop.is_closed()) co_return Ended{Ended::Stopped{}};
  auto ex = co_await net::this_coro::executor;
  runtime::Clock& clock = *env.clock;

  // 2. Microphone permission, raced against a stop.
  bool microphone = false;
  std::optional<std::string> base_warning;
  if (in.config.microphone) {
    // The lambda captures nothing and takes the pool as a parameter: parameters are kept in the
    // coroutine's frame, while captures would vanish with the temporary lambda.
    auto check = runtime::spawn(ex, [](runtime::BlockingPool pool) -> net::awaitable<bool> {
      try {
        co_return co_await runtime::spawn_blocking(pool, [] { return audio::mic::permitted(); });
      } catch (const boost::system::system_error&) {
        throw;  // cancelled: the stop branch won
      } catch (...) {
        co_return false;  // a failing check counts as a refusal
      }
    }(env.pool));
    auto got = co_await runtime::select(runtime::joined(check), StopArm{&in.stop});
    // Index 1 is the stop arm. Nothing but the check has been started yet, so there is nothing to
    // tear down.
    if (got.index() == 1) co_return Ended{Ended::Stopped{}};
    microphone = std::get<0>(got);
    if (!microphone) base_warning = std::string(kMicDenied);
  }

  // 3. Relay, unless FFmpeg publishes straight to the local MediaMTX.
  std::shared_ptr<tls_relay::RelayMeter> meter;
  // Declared before the relay starts, so every later co_return aborts it, including the early
  // ones. `relay` below is an alias for the guard's member.
  AbortOnDrop relay_guard;
  auto& relay = relay_guard.relay;
  std::uint16_t port = 0;
  // With a direct port both `relay` and `meter` stay null, and the later steps test for that.
  if (in.settings.direct_port) {
    port = *in.settings.direct_port;
  } else {
    meter = std::make_shared<tls_relay::RelayMeter>();
    auto started = co_await tls_relay::start_metered(meter, in.settings.media_host, in.settings.media_port,
                                                     in.settings.certificate);
    if (!started) co_return util::err("could not start the relay: " + started.error().text);
    relay = std::make_shared<tls_relay::Relay>(std::move(started).value());
    port = relay->port();
  }

  // 4. FFmpeg, with its progress folded into snapshots and its error output into the tail.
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
  // Gives up our own sender, leaving the line callback's copy as the one that keeps the channel
  // open.
  progress_tx = {};
  if (!spawned) co_return util::err("could not start FFmpeg: " + spawned.error().message());
  // Shared, because the exit-waiting task holds the child too and may outlast this coroutine.
  auto child_ptr = std::make_shared<process::Child>(std::move(spawned->child));
  process::Child& child = *child_ptr;
  auto stdin_pipe = std::move(spawned->stdin_pipe);
  auto video_pipe = std::move(spawned->video);

  // 5. The capture-stop channel.
  auto [capture_tx, capture_rx] = runtime::unbounded<capture::video::Stop>();

  // For failures while capture is starting: FFmpeg already runs by then, so it must be killed and
  // also waited for, or it would remain as a zombie.
  auto kill_and_reap = [&]() -> net::awaitable<void> {
    child.kill();
    (void)co_await child.wait();
  };

  // 6. Audio capture.
  util::Result<audio::sck::Started> audio_started = util::err("");
  // The job is a named local: a capturing lambda inside a co_await expression is miscompiled by g++ 12.
  auto start_audio = [exclusions = in.exclusions, microphone, base_warning, tx = capture_tx]() mutable {
    return audio::sck::start(std::move(exclusions), microphone, base_warning, tx);
  };
  try {
    audio_started = co_await runtime::spawn_blocking(env.pool, std::move(start_audio));
  } catch (...) {
    co_return util::err("audio start failed: " + describe_exception(std::current_exception()));
  }
  if (!audio_started) {
    co_await kill_and_reap();
    co_return Ended{Ended::Crashed{"Audio capture: " + audio_started.error()}};
  }
  std::optional<audio::sck::Audio> audio_capture(std::in_place, *audio_started);
  auto queues = audio_started->queues;
  auto warnings_rx = std::move(audio_started->warnings);

  // 7. Video capture.
  const Size size = frame_size(in.config.resolution);
  // Shared by the video capture, which fills it, and the pacer thread, which takes frames from it
  // at its own rate.
  auto slot = std::make_shared<capture::LatestFrame>();
  auto video_started = capture::video::start(in.target, size.width, size.height,
                                             static_cast<std::int32_t>(in.config.fps), slot, capture_tx);
  // Audio and video capture have their own copies by now, so ours is not needed to report a stop.
  capture_tx = {};
  if (!video_started) {
    audio_capture.reset();
    co_await kill_and_reap();
    // Looked up after the clean-up; it decides between a crash and a source that has gone.
    const bool exists = capture::video::target_exists(in.target);
    co_return ended(false, 0, false, video_started.error(), exists, "", std::nullopt);
  }
  std::optional<capture::video::Video> video(std::move(video_started).value());

  // 8. Pacer.
  const auto start = util::steady_thread_clock().now();
  // Held by shared_ptr because the audio clock thread is detached and may still read the flag
  // after this coroutine has ended.
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto late = std::make_shared<std::atomic<std::uint64_t>>(0);
  // A std::thread must be joined or detached before it is destroyed: the failure path detaches
  // this one, the normal teardown joins it.
  std::thread pacer(capture::run_pacer, std::move(video_pipe), slot, size.width, size.height, in.config.fps, start,
                    stop_flag, late, std::ref(util::steady_thread_clock()));

  // 9. Audio path: the clock thread mixes into the block channel, the writer task feeds FFmpeg's input.
  auto [block_tx, block_rx] = audio::make_block_channel(kBlockCapacity);
  std::thread(audio::clock::run_clock_from, audio::mixer::Mixer(queues), std::move(block_tx), stop_flag, start,
              std::ref(util::steady_thread_clock()))
      .detach();
  // The task owns FFmpeg's input pipe and the receiving end of the block channel.
  auto writer = runtime::spawn(ex, audio::wav::write_stream(std::move(stdin_pipe), std::move(block_rx)));

  // 10, 11. The first warnings.
  const bool cpu = in.encoder.encoder == "libx264";
  auto slowness = policy::Slowness::none;
  auto current_warnings = [&] { return *warnings_rx.borrow(); };
  in.status.send(Status{Status::Warnings{policy::warnings(*warnings_rx.borrow_and_update(), cpu, slowness)}});

  // The watch loop.
  auto exit_task = runtime::spawn(ex, wait_exit(child_ptr));
  // Stays empty without a relay; `only_if` keeps its arm out of the select then.
  runtime::Task<tls_relay::Outcome> relay_task;
  if (relay) relay_task = runtime::spawn(ex, relay_outcome(relay));
  policy::StatsMeter stats_meter;
  policy::UploadWatch upload_watch;
  std::optional<protocol::Stats> last_stats;
  bool started_sent = false;
  bool stopped = false;
  std::optional<std::string> capture_message;
  std::optional<tls_relay::Outcome> relay_end;
  std::optional<ExitResult> exit;
  std::optional<std::string> failure;  // killing or waiting for FFmpeg failed

  // Sets either `failure` or `exit`, and either one ends the watch loop.
  auto kill_then_wait = [&]() -> net::awaitable<void> {
    if (auto error = child.kill()) {
      failure = "could not stop FFmpeg: " + error.message();
      co_return;
    }
    exit = co_await exit_task.join();
  };

  while (!exit && !failure) {
    // The index in `got` follows the argument order: 0 exit, 1 progress, 2 warnings, 3 capture
    // stop, 4 relay end, 5 stop request. A new arm must go last, or the cases below must be
    // renumbered.
    auto got = co_await runtime::select(runtime::joined(exit_task), runtime::recv(progress_rx),
                                        runtime::changed(warnings_rx), runtime::recv(capture_rx),
                                        runtime::only_if(relay != nullptr, runtime::joined(relay_task)),
                                        StopArm{&in.stop});
    switch (got.index()) {
      case 0:
        exit = std::get<0>(std::move(got));
        break;
      case 1: {
        policy::Progress snapshot = std::get<1>(std::move(got));
        // Started is sent once, at the first snapshot that shows a frame: with frame counts 0, 0,
        // 12 it goes out at the third.
        if (!started_sent && snapshot.frame != 0) {
          started_sent = true;
          in.status.send(Status{Status::Started{in.encoder.codec}});
        }
        // The pacer's late count takes the place of FFmpeg's own dropped-frame figure, before the
        // statistics are computed.
        snapshot.drop_frames = late->load();
        const auto now = clock.now();
        std::optional<tls_relay::RelayMeter::Sample> relay_sample;
        if (meter) relay_sample = meter->sample();
        if (auto stats = stats_meter.update(now, snapshot, relay_sample)) {
          stats->encoder = in.encoder.encoder;
          // Copied before the next line moves the statistics away; `slowness` needs them now and
          // also at snapshots that yield none.
          last_stats = *stats;
          in.status.send(Status{std::move(*stats)});
        }
        const bool behind = upload_watch.update(now, snapshot, in.config.fps);
        const auto next = policy::slowness(behind, last_stats);
        // Sent only when the level changes, not with each snapshot.
        if (next != slowness) {
          slowness = next;
          in.status.send(Status{Status::Warnings{policy::warnings(current_warnings(), cpu, slowness)}});
        }
        break;
      }
      case 2:
        in.status.send(Status{Status::Warnings{policy::warnings(current_warnings(), cpu, slowness)}});
        break;
      case 3: {
        auto stop = std::get<3>(std::move(got));
        // A capture stop without an error counts as a wanted stop, so `ended` gives Stopped, not a
        // crash.
        if (stop.error)
          capture_message = std::move(stop.error);
        else
          stopped = true;
        co_await kill_then_wait();
        break;
      }
      case 4:
        // Only recorded. The loop goes on until FFmpeg exits, and `ended` then weighs this outcome
        // with the exit.
        relay_end = std::get<4>(std::move(got));
        break;
      case 5:
        stopped = true;
        co_await kill_then_wait();
        break;
    }
    if (exit && !*exit) failure = "could not wait for FFmpeg: " + exit->error().message();
  }

  if (failure) {
    // FFmpeg may still run: the pacer and the writer end when their pipes break, so nothing here waits for
    // them; the stop flag still ends the threads at their next check.
    stop_flag->store(true);
    // The same order as in the normal teardown, but with no waiting, as FFmpeg may not have ended.
    video.reset();
    audio_capture.reset();
    pacer.detach();
    if (relay) relay->abort();
    co_return util::err(*failure);
  }

  // Teardown.
  stop_flag->store(true);
  video.reset();
  audio_capture.reset();
  if (relay && !relay_end) {
    // FFmpeg often ends because the relay did, so the relay gets up to one second to say why.
    // Without an answer the verdict rests on the exit code and error text.
    if (auto outcome = co_await relay_task.join_for(std::chrono::seconds(1), clock)) relay_end = std::move(*outcome);
  }
  writer.abort();
  auto join_pacer = [&pacer] { pacer.join(); };
  // The join blocks until the pacer has ended, so it runs on the pool and not on a thread that
  // serves coroutines. The reference to `pacer` holds because this coroutine waits for it.
  co_await runtime::spawn_blocking(env.pool, join_pacer);
  // FFmpeg's output may repeat the target it was given, password included, and this text goes into
  // the verdict.
  const std::string text = util::masked(tail->text(), {in.settings.password});
  // `ended` looks at this only when there is a capture message, so otherwise the lookup is
  // skipped.
  const bool exists = capture_message ? capture::video::target_exists(in.target) : true;
  const auto& status = exit->value();
  co_return ended(status.exited, static_cast<std::uint8_t>(status.code), stopped, capture_message, exists, text,
                  relay_end);
}

}  // namespace transmitter
