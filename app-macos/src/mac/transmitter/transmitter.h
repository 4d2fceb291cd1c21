// The running stream behind the engine's transmitter handle: a supervisor task that resolves the capture source
// once and runs streaming attempts one after another under the restart policy, reporting on the status channel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mac/capture/video.h"
#include "core/platform/job.h"
#include "core/platform/transmitter.h"
#include "core/protocol/inventory.h"
#include "core/protocol/stream_config.h"
#include "core/runtime/task.h"
#include "core/runtime/watch.h"
#include "mac/transmitter/attempt.h"
#include "core/transmitter/settings.h"
#include "core/transmitter/status.h"

namespace transmitter {

/// Turns the configured source into a capture target (blocking: it asks the capture framework).
using Resolve = std::function<util::Result<capture::video::Target>(const protocol::Source&)>;
/// Runs one attempt on the target with the stream's exclusions and stop receivers.
using Attempt = std::function<net::awaitable<util::Result<policy::Ended>>(const capture::video::Target&,
                                                                         ExclusionsReceiver&, StopReceiver&)>;

/// The supervisor with its two steps given: resolves `source` on the blocking pool (failure or a throw: one
/// `Failed` with the source-gone text), then runs attempts, sends `Restarting` and waits the policy's delay
/// (cut short by a stop) between them, and ends with exactly one `Stopped` or `Failed` (a crash text with
/// `secret` masked). An attempt's error result or exception counts as a crash with its text.
net::awaitable<void> supervise(Env env, protocol::Source source, std::string secret, Resolve resolve,
                               Attempt attempt, ExclusionsReceiver exclusions, StatusSender status,
                               StopReceiver stop);

/// The supervisor of one stream with the real source resolution and attempts.
net::awaitable<void> run(Env env, std::shared_ptr<const Settings> settings, protocol::StreamConfig config,
                         protocol::Encoder encoder, ExclusionsReceiver exclusions, StatusSender status,
                         StopReceiver stop);

/// The engine's handle of one stream. Owned by the engine's task; `set_audio` and `stop` come from it.
class Transmitter final : public platform::Transmitter {
 public:
  /// Spawns the supervisor on the current executor and returns at once; never fails. `job` is not needed on
  /// this platform and released. Must be called inside the runtime.
  static std::unique_ptr<Transmitter> start(net::any_io_executor ex, Env env,
                                            std::shared_ptr<const Settings> settings,
                                            std::shared_ptr<platform::Job> job, protocol::StreamConfig config,
                                            protocol::Encoder encoder, StatusSender status);

  /// As `start`, with the supervisor's steps given (tests script them).
  static std::unique_ptr<Transmitter> start_with(net::any_io_executor ex, Env env, const protocol::StreamConfig& config,
                                                 Resolve resolve, Attempt attempt, StatusSender status);

  /// Same microphone setting: the exclusions watch takes the list (receivers see a change even for the same
  /// list) and true is returned. A different one: nothing changes, false (the stream must restart).
  bool set_audio(std::vector<std::string> exclusions, bool microphone) override;

  /// Sends the stop request.
  void request_stop() override;

  /// Sends the stop request and waits, without a limit, for the supervisor to end; its failure is swallowed.
  net::awaitable<void> stop() override;

 private:
  Transmitter(runtime::WatchSender<bool> stop, runtime::Task<void> task,
              runtime::WatchSender<std::vector<std::string>> exclusions, bool microphone)
      : stop_(std::move(stop)), task_(std::move(task)), exclusions_(std::move(exclusions)), microphone_(microphone) {}

  runtime::WatchSender<bool> stop_;
  runtime::Task<void> task_;
  runtime::WatchSender<std::vector<std::string>> exclusions_;
  bool microphone_;
};

}  // namespace transmitter
