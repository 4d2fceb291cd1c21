/*
 * Keeps a stream going across attempts: the capture target is resolved once, then attempts run one
 * after another until the restart policy grants no further delay or a stop arrives during a wait.
 * `run` binds the real attempt and resolver to `supervise`, while `start_with` lets the caller
 * supply both. The handle keeps the sending ends of the stop and exclusions signals, and the
 * supervisor task owns the receiving ends and lends them to each attempt.
 */
#include "mac/transmitter/transmitter.h"

#include <boost/asio/this_coro.hpp>

#include "core/runtime/runtime.h"
#include "core/runtime/select.h"
#include "core/transmitter/policy/restart_policy.h"

namespace transmitter {

using policy::Ended;

namespace {

// One attempt, with an exception it throws (a thread that cannot start, an allocation failure) turned into a
// crash carrying its text, so the restart policy and the final status follow as for any crash. An abort of the
// supervisor itself goes on as the exception it is.
net::awaitable<util::Result<Ended>> run_attempt(const Attempt& attempt, const capture::video::Target& target,
                                                ExclusionsReceiver& exclusions, StopReceiver& stop) {
  // Kept outside the handler because `co_await` is not allowed inside a `catch` block, and the
  // cancellation state must be awaited before deciding what to do with the exception.
  std::exception_ptr thrown;
  try {
    auto running = attempt(target, exclusions, stop);
    co_return co_await std::move(running);
  } catch (...) {
    thrown = std::current_exception();
  }
  auto state = co_await net::this_coro::cancellation_state;
  if (state.cancelled() != net::cancellation_type::none) std::rethrow_exception(thrown);
  co_return util::err(describe_exception(thrown));
}

}  // namespace

// Parameters are taken by value so they live in this coroutine's frame; attempts only borrow the
// target and the two receivers, which therefore stay valid across restarts.
net::awaitable<void> supervise(Env env, protocol::Source source, std::string secret, Resolve resolve,
                               Attempt attempt, ExclusionsReceiver exclusions, StatusSender status,
                               StopReceiver stop) {
  std::optional<capture::video::Target> target;
  try {
    auto resolve_source = [&] { return resolve(source); };
    auto resolved = co_await runtime::spawn_blocking(env.pool, resolve_source);
    if (resolved) target = std::move(resolved).value();
  } catch (const std::exception&) {
    // a throwing resolution counts as a gone source
  }
  if (!target) {
    status.send(Status{Status::Failed{std::string(policy::kSourceGone)}});
    co_return;
  }

  // Lives outside the loop so that one policy object sees the end of every attempt.
  policy::RestartPolicy restarts(std::chrono::seconds(1));
  for (;;) {
    const auto began = env.clock->now();
    auto result = co_await run_attempt(attempt, *target, exclusions, stop);
    Ended end = result ? std::move(result).value() : Ended{Ended::Crashed{result.error()}};
    const auto now = env.clock->now();
    // The policy gets the attempt's run time and its end time. An attempt from 10 s to 25 s passes
    // 15 s and 25 s; if the answer is a delay of 2 s, the wait below lasts until 27 s. No delay
    // means the stream is over.
    auto delay = restarts.on_end(end, now - began, now);
    if (!delay) {
      // Some ends may yield no final status, and then nothing more is sent.
      if (auto last = policy::final_status(end, secret)) status.send(std::move(*last));
      co_return;
    }
    status.send(Status{Status::Restarting{}});
    const StopArm stopped{&stop};
    // Wakes at the deadline or on a stop, whichever comes first. A stop sent while the attempt was
    // ending and not yet seen fires at once, so it is not held up by the delay.
    co_await runtime::select(stopped, runtime::until(*env.clock, now + *delay));
    // The signal's value is checked instead of which arm won, so a stop arriving together with the
    // deadline still prevents another attempt.
    if (*stop.borrow()) {
      status.send(Status{Status::Stopped{}});
      co_return;
    }
  }
}

net::awaitable<void> run(Env env, std::shared_ptr<const Settings> settings, protocol::StreamConfig config,
                         protocol::Encoder encoder, ExclusionsReceiver exclusions, StatusSender status,
                         StopReceiver stop) {
  // Copied before `config` is moved into the lambda below.
  const protocol::Source source = config.source;
  // The lambda owns the configuration and encoder and shares the settings, because `AttemptInputs`
  // holds only references to them. `supervise` keeps the lambda alive while each attempt runs.
  // `settings` and `status` are captured as copies since both are used again below.
  Attempt attempt = [env, settings, config = std::move(config), encoder = std::move(encoder), status](
                        const capture::video::Target& target, ExclusionsReceiver& exclusions, StopReceiver& stop) {
    return once(env, AttemptInputs{*settings, config, target, encoder, exclusions, status, stop});
  };
  co_await supervise(env, source, settings->password, capture::video::resolve, std::move(attempt), std::move(exclusions),
                     std::move(status), std::move(stop));
}

std::unique_ptr<Transmitter> Transmitter::start(net::any_io_executor ex, Env env,
                                                std::shared_ptr<const Settings> settings,
                                                std::shared_ptr<platform::Job> job, protocol::StreamConfig config,
                                                protocol::Encoder encoder, StatusSender status) {
  job.reset();  // process ownership is not checked by this platform's transmitter
  auto [stop_tx, stop_rx] = runtime::watch(false);
  // The exclusions and the microphone flag are read here, before `config` is moved into the task.
  auto [exclusions_tx, exclusions_rx] = runtime::watch(config.exclusions);
  const bool microphone = config.microphone;
  auto task = runtime::spawn(ex, run(env, std::move(settings), std::move(config), std::move(encoder),
                                     std::move(exclusions_rx), std::move(status), std::move(stop_rx)));
  return std::unique_ptr<Transmitter>(
      new Transmitter(std::move(stop_tx), std::move(task), std::move(exclusions_tx), microphone));
}

std::unique_ptr<Transmitter> Transmitter::start_with(net::any_io_executor ex, Env env,
                                                     const protocol::StreamConfig& config, Resolve resolve,
                                                     Attempt attempt, StatusSender status) {
  auto [stop_tx, stop_rx] = runtime::watch(false);
  auto [exclusions_tx, exclusions_rx] = runtime::watch(config.exclusions);
  auto task = runtime::spawn(ex, supervise(env, config.source, "", std::move(resolve), std::move(attempt),
                                           std::move(exclusions_rx), std::move(status), std::move(stop_rx)));
  return std::unique_ptr<Transmitter>(
      new Transmitter(std::move(stop_tx), std::move(task), std::move(exclusions_tx), config.microphone));
}

// Exclusions can change while streaming, but the microphone choice is fixed at start. A differing
// `microphone` returns false and leaves the exclusions unsent too, so the call applies entirely or
// not at all.
bool Transmitter::set_audio(std::vector<std::string> exclusions, bool microphone) {
  if (microphone != microphone_) return false;
  exclusions_.send(std::move(exclusions));
  return true;
}

void Transmitter::request_stop() { stop_.send(true); }

// Requests the stop before joining, as the join would otherwise wait for the stream to end by
// itself. Use `request_stop` alone when the caller need not wait for teardown.
net::awaitable<void> Transmitter::stop() {
  request_stop();
  if (!task_) co_return;
  try {
    co_await task_.join();
  } catch (...) {
    // the supervisor's failure has nothing left to report
  }
}

}  // namespace transmitter
