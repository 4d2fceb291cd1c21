// One streaming attempt: relay, FFmpeg, captures, pacer, audio clock and WAV writer started in order, watched
// until something ends the stream, then torn down in a fixed order; plus the rule that names how it ended.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mac/audio/sck.h"
#include "mac/capture/video.h"
#include "core/protocol/inventory.h"
#include "core/protocol/stream_config.h"
#include "core/runtime/clock.h"
#include "core/runtime/runtime.h"
#include "core/runtime/watch.h"
#include "core/tls_relay/relay.h"
#include "core/transmitter/policy/ended.h"
#include "core/transmitter/settings.h"
#include "core/transmitter/status.h"
#include "core/util/result.h"

namespace transmitter {

namespace net = boost::asio;

/// The stop signal's receiving side: true asks the stream to end; its closing counts as a stop as well.
using StopReceiver = runtime::WatchReceiver<bool>;
using ExclusionsReceiver = audio::sck::ExclusionsReceiver;

/// A select arm that fires when the stop signal changed since it was last looked at (marking it seen), or, at
/// every pass, once its sender is gone: a dropped handle stops the stream like a stop request.
struct StopArm {
  using value_type = util::Unit;
  StopReceiver* rx;
  bool enabled() const { return true; }
  std::optional<util::Unit> try_take() {
    if (!rx->has_changed()) return std::nullopt;
    rx->mark_seen();
    return util::Unit{};
  }
  template <class H>
  void start_wait(H h) { rx->async_wait(true, std::move(h)); }
};

/// What the transmitter's tasks need of the runtime: the blocking pool and the clock of its delays and
/// time-outs (a manual one in tests). The clock must outlive every stream started with it.
struct Env {
  runtime::BlockingPool pool;
  runtime::Clock* clock = &runtime::steady_clock();
};

/// The inputs of one attempt, lent by the supervisor for its duration.
struct AttemptInputs {
  const Settings& settings;
  const protocol::StreamConfig& config;
  const capture::video::Target& target;
  const protocol::Encoder& encoder;
  ExclusionsReceiver& exclusions;
  const StatusSender& status;
  StopReceiver& stop;
};

/// Runs one attempt inside a task and says how it ended; an error (with its text) when the relay could not
/// bind, FFmpeg could not be started, the audio start threw, or killing or waiting for FFmpeg failed. Every wait
/// for the capture framework runs on the blocking pool, and a stop is looked at between the start steps as well.
/// Everything it started has ended when it returns, except the audio clock thread, which ends at its next check
/// (and, when killing or waiting for FFmpeg failed, the capture releases, left running on the pool). Once FFmpeg
/// runs, every other end kills and reaps it, an exception of the capture start included (rethrown after).
net::awaitable<util::Result<policy::Ended>> once(Env env, AttemptInputs in);

/// The text of a caught exception: its `what()`, or "unknown failure" for anything that is not a
/// `std::exception`.
std::string describe_exception(std::exception_ptr e);

/// The facts gathered at the end of an attempt, named at the call (`ended({.stopped = true})`).
struct EndFacts {
  bool exited = false;                                     // FFmpeg exited normally (not by a signal)
  std::uint8_t code = 0;                                   // its exit code; counts only when `exited`
  bool stopped = false;                                    // a stop request, or a capture stop without text
  std::optional<std::string> capture = std::nullopt;       // the pending capture message
  bool target_exists = true;                               // whether the target still exists (asked with a message)
  std::string_view error = {};                             // FFmpeg's masked error tail
  std::optional<tls_relay::Outcome> relay = std::nullopt;  // the relay's outcome, when one was recorded
};

/// How an attempt ended: a stop wins; then a capture message (a crash when `target_exists`, else the source is
/// gone); then the exit and relay classification, where FFmpeg ending on its own with code 0 is a crash "FFmpeg
/// stopped on its own".
policy::Ended ended(const EndFacts& facts);

}  // namespace transmitter
