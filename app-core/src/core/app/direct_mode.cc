/*
 * Runs the local MediaMTX for the App: starts it on demand, gives out its port, polls its readers
 * and decides after an exit whether the stream may go on. ensure_direct calls the starter, which
 * wraps the new process in a handle whose watch begins at once. The watch's output is what
 * on_direct_exit takes, and that restarts through start_stream, so ensure_direct runs again. A
 * deliberate stop goes through kill, which ends the watch first.
 */
#include "core/app/direct_mode.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/app/app.h"
#include "core/direct/direct.h"
#include "core/direct/endpoint.h"

namespace app {

namespace {

/// The record and its exit watch share it, so the watch never outlives what it waits on.
using Record = std::shared_ptr<std::optional<direct::Direct>>;

// Taking the record by value keeps the optional alive in this coroutine's frame, since direct_exit
// holds only a reference to it.
net::awaitable<std::string> watch(Record record) { co_return co_await direct_exit(*record); }

/// A running `direct::Direct` as the engine holds it. Its exit watch starts with it; dropping the handle aborts
/// the watch, and the record (killing MediaMTX and removing its files) goes when the watch has let go of it.
class RealDirect final : public DirectHandle {
 public:
  // Relies on the order of the members: the record is filled first, the endpoint and port are read
  // from it, and the watch starts last.
  RealDirect(net::any_io_executor ex, direct::Direct started)
      : ex_(ex),
        record_(std::make_shared<std::optional<direct::Direct>>(std::move(started))),
        endpoint_((*record_)->endpoint()),
        rtsp_((*record_)->ports().rtsp),
        watch_(runtime::spawn(ex, watch(record_))) {}

  std::uint16_t rtsp_port() const override { return rtsp_; }

  // The watch is the only user of the child while it runs: end it first, then kill and reap from here.
  net::awaitable<void> kill() override {
    watch_.abort();
    // abort only asks the watch to end; without this wait it could still be using the child when
    // kill and exited are called below.
    if (watch_) co_await watch_.async_wait(net::use_awaitable);
    auto& direct = **record_;
    (void)direct.kill();
    co_await direct.exited();
  }

  void offer(std::string path, std::string rid, std::string sdp, runtime::Sender<protocol::Outgoing> out) override {
    runtime::spawn_detached(ex_, direct::offer_task(endpoint_, std::move(path), std::move(rid), std::move(sdp),
                                                    std::move(out)));
  }

  void remove(std::string path, std::string session) override {
    runtime::spawn_detached(ex_, direct::delete_task(endpoint_, std::move(path), std::move(session)));
  }

  net::awaitable<void> poll(std::string path, runtime::Sender<protocol::Outgoing> out) override {
    // Not a coroutine itself, so the awaitable it returns does not refer to this handle.
    return direct::poll_task(endpoint_, std::move(path), std::move(out));
  }

  runtime::Task<std::string>& exit_watch() override { return watch_; }

 private:
  net::any_io_executor ex_;
  Record record_;
  direct::Endpoint endpoint_;  // a copy for the tasks: they share its client and secret, not the record
  std::uint16_t rtsp_;
  runtime::Task<std::string> watch_;
};

}  // namespace

net::awaitable<util::Result<std::uint16_t>> App::ensure_direct() {
  // A running MediaMTX is reused, so restarting only the transmitter keeps the same port.
  if (running_direct) co_return running_direct->rtsp_port();
  if (!environment->mediamtx || !machine.start_direct) co_return util::err(std::string(kNoDirect));
  auto folder = direct::folder_for(environment->config_path, environment->trust);
  DirectStart start{job_handle, *environment->mediamtx, machine.platform.exec(), std::move(folder),
                    created.publish_token, environment->direct_loopback};
  auto started = co_await machine.start_direct(std::move(start));
  if (!started.ok()) co_return util::err(started.error());
  // Stored only on success: after a failed start the field is still empty and the next call tries
  // again.
  running_direct = std::move(started.value());
  co_return running_direct->rtsp_port();
}

DirectStarter direct_starter(runtime::BlockingPool pool) {
  // The coroutine reads pool from the lambda object, so the DirectStarter must outlive every start
  // made through it; the App keeps it in machine.
  return [pool](DirectStart start) -> net::awaitable<util::Result<std::unique_ptr<DirectHandle>>> {
    direct::Launch launch{start.mediamtx, start.exec, start.folder, start.publish_token, start.loopback};
    auto starting = direct::Direct::start(pool, start.job, std::move(launch));
    auto started = co_await std::move(starting);
    if (!started) co_return util::err(started.error().message());
    auto ex = co_await net::this_coro::executor;
    co_return std::unique_ptr<DirectHandle>(std::make_unique<RealDirect>(ex, std::move(*started)));
  };
}

net::awaitable<std::string> direct_exit(std::optional<direct::Direct>& running) {
  if (!running) {
    net::steady_timer never(co_await net::this_coro::executor, net::steady_timer::time_point::max());
    auto [ec] = co_await never.async_wait(net::as_tuple(net::use_awaitable));
    // Only cancellation ends the wait on this timer, and there is no output to return then, so it
    // leaves by throwing.
    throw boost::system::system_error(ec ? ec : net::error::operation_aborted);
  }
  co_await running->exited();
  co_return co_await running->settled_output();
}

net::awaitable<void> App::on_direct_exit(std::string output) {
  // Must come before the restart: ensure_direct would otherwise hand out the port of the process
  // that has just exited.
  running_direct.reset();
  const std::string line = last_line(output);
  machine.ui.warn(fmt::format("The local MediaMTX stopped: {}", line));
  if (!streaming()) co_return;  // not counted: the next start makes a new MediaMTX
  // With exits at 0, 20 and 40 seconds the first two restart the stream and the third ends it in
  // the error state.
  if (!too_many_exits(direct_exits, machine.clock.now())) {
    co_await start_stream();
    co_return;
  }
  direct_exits.clear();
  // Also empties the status queue, so a late report from this transmitter cannot replace the
  // failure set below.
  co_await stop_transmitter();
  stream_state = protocol::StreamState::error;
  stream_codec = platform::Ui::kNoCodec;
  failure = direct::failed(line);
  report();
}

bool too_many_exits(std::vector<runtime::Clock::time_point>& exits, runtime::Clock::time_point now) {
  std::erase_if(exits, [now](runtime::Clock::time_point at) {
    // Ages are cut to whole seconds: 59.9 counts as 59 and is kept, 60.0 is forgotten. An exit not
    // earlier than now is kept as well.
    return at < now && std::chrono::duration_cast<std::chrono::seconds>(now - at) >= std::chrono::seconds(60);
  });
  // Counted before the new exit is added. With exits at 0 and 20, one at 40 finds two and gives
  // true; one at 65 finds only the exit at 20 and gives false.
  bool too_many = exits.size() >= 2;
  exits.push_back(now);
  return too_many;
}

std::string last_line(std::string_view output) {
  if (output.empty()) return "no output";
  // Only one line end is removed: "a\r\nb\r\n" gives "b", but "a\n\n" gives an empty string.
  if (output.ends_with('\n')) {
    output.remove_suffix(1);
    if (output.ends_with('\r')) output.remove_suffix(1);
  }
  auto start = output.rfind('\n');
  return std::string(start == std::string_view::npos ? output : output.substr(start + 1));
}

net::awaitable<void> App::poll_readers() {
  // An empty task means no poll has run yet, so it does not block the first one.
  if (readers_task && !readers_task.is_finished()) co_return;
  if (!running_direct) co_return;
  auto ex = co_await net::this_coro::executor;
  readers_task = runtime::spawn(ex, running_direct->poll(created.id, outgoing_tx));
}

net::awaitable<void> App::stop_direct() {
  // Moved out before the wait, so whatever runs meanwhile sees no MediaMTX; the handle itself is
  // destroyed after kill completes.
  auto direct = std::move(running_direct);
  if (!direct) co_return;
  co_await direct->kill();
}

}  // namespace app
