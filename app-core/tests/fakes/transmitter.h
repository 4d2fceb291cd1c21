// A scriptable transmitter: records each start, set_audio and stop with its arguments, and lets the test report
// statuses on the channel the engine handed over.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/job.h"
#include "core/platform/transmitter.h"
#include "core/protocol/inventory.h"
#include "core/protocol/stream_config.h"
#include "core/runtime/watch.h"
#include "core/transmitter/settings.h"
#include "core/transmitter/status.h"

namespace fakes {

namespace net = boost::asio;

/// The arguments of one start.
struct StartCall {
  std::shared_ptr<const transmitter::Settings> settings;
  std::shared_ptr<platform::Job> job;
  protocol::StreamConfig config;
  protocol::Encoder encoder;
};

/// The arguments of one set_audio; `stream` is the index of the start it went to.
struct SetAudioCall {
  std::size_t stream;
  std::vector<std::string> exclusions;
  bool microphone;
  bool operator==(const SetAudioCall&) const = default;
};

/// Every stream the fake platform started, by index in start order. The transmitters it hands out share its
/// state, so it may be destroyed before them. Safe from any thread.
class Transmitters {
 public:
  Transmitters();

  /// Scripting. set_audio answers `answer` when given, else true exactly when the microphone flag equals the
  /// one the stream started with (as the real one does). stop reports Status::Stopped (unless turned off) and
  /// drops the stream's sender.
  void answer_set_audio(std::optional<bool> answer);
  void report_stopped_on_stop(bool report);
  /// Runs `hook` in every stop, on the stopping task, before the stop completes (for ordering checks).
  void on_stop(std::function<void()> hook);
  /// While held, a stop waits after it was asked (a teardown that waits for the capture framework); letting go
  /// lets the waiting stops end.
  void hold_stops(bool held);

  /// Sends a status on the given stream's sender (default: the latest started). False when there is no such
  /// stream, it was stopped, or the engine's receiver is gone.
  bool emit(transmitter::Status status);
  bool emit(std::size_t stream, transmitter::Status status);

  std::vector<StartCall> starts() const;
  std::vector<SetAudioCall> set_audio_calls() const;
  /// The stopped streams' indexes, in stop order.
  std::vector<std::size_t> stops() const;
  /// The streams asked to stop (by `request_stop` or `stop`), in order; a stop that waits is in it, not in `stops`.
  std::vector<std::size_t> stop_requests() const;
  /// Streams started and not yet stopped.
  std::size_t running() const;

  /// What `Platform::start_transmitter` does: records the call and returns the stream's handle.
  std::unique_ptr<platform::Transmitter> start(std::shared_ptr<const transmitter::Settings> settings,
                                               std::shared_ptr<platform::Job> job, protocol::StreamConfig config,
                                               protocol::Encoder encoder, transmitter::StatusSender status);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace fakes
