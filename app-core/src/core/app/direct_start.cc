#include "core/app/direct_start.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app/direct_exit.h"
#include "core/direct/direct.h"
#include "core/direct/relay.h"

namespace app {

namespace {

/// The record and its exit watch share it, so the watch never outlives what it waits on.
using Record = std::shared_ptr<std::optional<direct::Direct>>;

net::awaitable<std::string> watch(Record record) { co_return co_await direct_exit(*record); }

/// A running `direct::Direct` as the engine holds it. Its exit watch starts with it; dropping the handle aborts
/// the watch, and the record (killing MediaMTX and removing its files) goes when the watch has let go of it.
class RealDirect final : public DirectHandle {
 public:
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

DirectStarter direct_starter(runtime::BlockingPool pool) {
  return [pool](DirectStart start) -> net::awaitable<util::Result<std::unique_ptr<DirectHandle>>> {
    direct::Launch launch{start.mediamtx, start.folder, start.publish_token, start.loopback};
    auto starting = direct::Direct::start(pool, start.job, std::move(launch));
    auto started = co_await std::move(starting);
    if (!started) co_return util::err(started.error().message());
    auto ex = co_await net::this_coro::executor;
    co_return std::unique_ptr<DirectHandle>(std::make_unique<RealDirect>(ex, std::move(*started)));
  };
}

}  // namespace app
