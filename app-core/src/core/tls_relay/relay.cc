#include "core/runtime/use_tuple.h"
#include "core/tls_relay/relay.h"

#include <exception>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/lane.h"
#include "core/runtime/park.h"
#include "core/runtime/task.h"
#include "core/tls_relay/tls.h"

namespace tls_relay {

namespace {
using net::ip::tcp;
using runtime::use_tuple;

runtime::Clock& clock_or_steady(runtime::Clock* clock) { return clock != nullptr ? *clock : runtime::steady_clock(); }

RelayError aborted_error() {
  return RelayError::from({IoKind::Other, "the relay was aborted", net::error::operation_aborted});
}

/// The relay's outcome, set once on the lane and awaited by the handle from any thread. A wait is a parked
/// wait, so a cancelled one (a time limit) leaves the outcome to the next: an asio channel cannot be used here,
/// as cancelling its only waiting receive leaves a buffered channel refusing every later `try_send`
/// (Asio 1.81), which lost the outcome of a relay aborted after a timed-out wait.
struct Ended {
  std::mutex mu;
  runtime::detail::ParkingLot lot;
  std::optional<Outcome> outcome;

  void set(Outcome o) {
    std::lock_guard lock(mu);
    if (outcome) return;
    outcome = std::move(o);
    lot.wake_all();
  }
  std::optional<Outcome> get() {
    std::lock_guard lock(mu);
    return outcome;
  }
};

// Waits (signature void(error_code)) until `ended` holds an outcome.
template <class Token>
auto async_wait_ended(std::shared_ptr<Ended> ended, Token&& token) {
  auto has_outcome = [](Ended& e) { return e.outcome.has_value(); };
  return runtime::detail::async_park(std::move(ended), has_outcome, std::forward<Token>(token));
}
}  // namespace

/// Everything one relay owns, shared by its task, its two pumps and the handle; touched only on `lane`, which has a
/// single thread, except `result`, which guards itself.
struct Relay::Task {
  explicit Task(net::any_io_executor executor)
      : lane(executor), listener(executor), local(executor), first_done(executor), result(std::make_shared<Ended>()) {
    first_done.expires_at(std::chrono::steady_clock::time_point::max());
  }

  void close_all() {
    boost::system::error_code ignored;
    listener.close(ignored);
    local.close(ignored);
    if (tls) tls->lowest_layer().close(ignored);
    first_done.cancel();
  }
  void abort_now() {
    aborted = true;
    abort_signal.emit(net::cancellation_type::terminal);
    close_all();
  }
  void pump_ended(Side side, const util::Result<util::Unit, IoError>& result) {
    if (first) return;
    first = result.ok() ? Outcome{side} : Outcome{RelayError::from(result.error())};
    first_done.cancel();
  }

  net::any_io_executor lane;
  tcp::acceptor listener;
  tcp::socket local;
  std::optional<TlsStream> tls;
  net::steady_timer first_done;  // cancelled when the first pump ends
  std::optional<Outcome> first;
  bool aborted = false;
  net::cancellation_signal abort_signal;
  std::shared_ptr<Ended> result;
};

namespace {

using Task = Relay::Task;

net::awaitable<void> local_to_server(std::shared_ptr<Task> task, std::shared_ptr<RelayMeter> meter, Duration write) {
  auto ended = co_await pump(task->local, *task->tls, meter.get(), std::nullopt, write);
  task->pump_ended(Side::Local, ended);
}

net::awaitable<void> server_to_local(std::shared_ptr<Task> task, Duration first_answer, Duration write) {
  const std::optional<Duration> first(first_answer);
  auto ended = co_await pump(*task->tls, task->local, nullptr, first, write);
  task->pump_ended(Side::Server, ended);
}

// A pump that throws still ends the relay.
auto on_throw(std::shared_ptr<Task> task, Side side) {
  return [task = std::move(task), side](std::exception_ptr error) {
    if (error) task->pump_ended(side, util::Err{IoError{IoKind::Other, "the relay failed unexpectedly", {}}});
  };
}

// Bounds `connect_tls` by the connect time-out: when it passes, the connect is abandoned (a name lookup cannot be
// cancelled) and the relay fails at once. An abort of the relay aborts the connect too.
net::awaitable<util::Result<TlsStream, RelayError>> connect_within(std::string host, std::uint16_t port,
                                                                   ServerName name, Der cert, Duration limit,
                                                                   runtime::Clock& clock) {
  const auto deadline = runtime::Deadline::after(clock, limit);
  auto connecting = connect_tls(std::move(host), port, std::move(name), std::move(cert), deadline);
  auto op = runtime::within(deadline, std::move(connecting));
  auto connected = co_await std::move(op);
  if (connected) co_return std::move(*connected);
  co_return util::Err{handshake_timed_out()};
}

net::awaitable<Outcome> relay(std::shared_ptr<Task> task, std::shared_ptr<RelayMeter> meter, std::string host,
                              std::uint16_t port, Der cert, Timeouts timeouts) {
  // The relay serves exactly one connection: close the listener right after it.
  auto [accept_error] = co_await task->listener.async_accept(task->local, use_tuple);
  boost::system::error_code ec;
  task->listener.close(ec);
  if (task->aborted) co_return aborted_error();
  if (accept_error) co_return RelayError::from(IoError::from(accept_error));
  task->local.set_option(tcp::no_delay(true), ec);
  if (ec) co_return RelayError::from(IoError::from(ec));

  auto name = server_name(host);
  if (!name.ok()) co_return RelayError::from(name.error());
  runtime::Clock& clock = clock_or_steady(timeouts.connect_clock);
  auto connecting = connect_within(std::move(host), port, name.value(), std::move(cert), timeouts.connect, clock);
  auto connected = co_await std::move(connecting);
  if (task->aborted) co_return aborted_error();
  if (!connected.ok()) co_return connected.error();
  task->tls.emplace(std::move(connected).value());

  // Both directions run at once; the first to end decides the outcome and the other is cut off.
  net::co_spawn(task->lane, local_to_server(task, meter, timeouts.write), on_throw(task, Side::Local));
  net::co_spawn(task->lane, server_to_local(task, timeouts.first_answer, timeouts.write),
                on_throw(task, Side::Server));
  if (!task->first) co_await task->first_done.async_wait(use_tuple);
  if (!task->first) co_return aborted_error();
  co_return *task->first;
}

// FFmpeg has closed its side, and what it sent last (its TEARDOWN) may still wait in the send queue towards the
// server. Closing while the server's bytes lie unread makes the system reset the connection, which drops that
// queue. So: end the TLS session (close_notify, without waiting for the server's), end the sending side, and read
// off whatever the server still sends until it closes. The caller bounds this and closes everything after it.
net::awaitable<void> close_towards_server(std::shared_ptr<Task> task) {
  boost::system::error_code ec;
  // The other pump stops: its writes to FFmpeg fail, its read from the server is cancelled (which leaves the TLS
  // session usable, unlike a cancelled write; the pump towards the server has ended, so none is in flight).
  task->local.close(ec);
  auto& socket = task->tls->next_layer();
  socket.cancel(ec);
  // Marked as received, the server's close_notify is not waited for: it is read off with the rest below.
  SSL* ssl = task->tls->native_handle();
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  auto [shutdown_error] = co_await task->tls->async_shutdown(use_tuple);
  if (shutdown_error) co_return;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  std::vector<char> scratch(kPumpBuffer);
  for (;;) {
    auto [read_error, n] = co_await socket.async_read_some(net::buffer(scratch), use_tuple);
    if (read_error) co_return;
  }
}

// However the relay ends, both connections close with it; after FFmpeg's side ended first, gracefully within
// `timeouts.close`.
net::awaitable<Outcome> run(std::shared_ptr<Task> task, std::shared_ptr<RelayMeter> meter, std::string host,
                            std::uint16_t port, Der cert, Timeouts timeouts) {
  auto outcome = co_await relay(task, std::move(meter), std::move(host), port, std::move(cert), timeouts);
  const auto* side = std::get_if<Side>(&outcome);
  if (side != nullptr && *side == Side::Local && !task->aborted) {
    // An abort ends this wait at once; the outcome stays the copying's.
    auto closing = runtime::within(runtime::Deadline::after(clock_or_steady(timeouts.close_clock), timeouts.close),
                                   close_towards_server(task));
    co_await std::move(closing);
  }
  task->close_all();
  co_return outcome;
}

}  // namespace

Relay::Relay(std::shared_ptr<Task> task, std::uint16_t port) : task_(std::move(task)), port_(port) {}

Relay& Relay::operator=(Relay&& other) noexcept {
  if (this != &other) {
    abort();
    task_ = std::move(other.task_);
    port_ = other.port_;
    outcome_ = std::move(other.outcome_);
  }
  return *this;
}

Relay::~Relay() { abort(); }

void Relay::abort() {
  if (task_) net::post(task_->lane, [task = task_] { task->abort_now(); });
}

net::awaitable<Outcome> Relay::outcome() {
  if (outcome_) co_return *outcome_;
  auto [ec] = co_await async_wait_ended(task_->result, use_tuple);
  if (ec) co_return RelayError::from(IoError::from(ec));
  outcome_ = task_->result->get();
  co_return *outcome_;
}

net::awaitable<std::optional<Outcome>> Relay::outcome_within(Duration limit) {
  if (outcome_) co_return outcome_;
  auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor, limit);
  // Both waits complete on the caller's executor: the group's own handlers carry none. An outcome that arrives
  // together with the time limit is not lost: it stays in the shared state for this and every later wait.
  auto [order, ended_error, timer_error] =
      co_await net::experimental::make_parallel_group(
          net::bind_executor(executor, async_wait_ended(task_->result, net::deferred)),
          net::bind_executor(executor, timer.async_wait(net::deferred)))
          .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  (void)order;
  (void)ended_error;
  (void)timer_error;
  outcome_ = task_->result->get();
  co_return outcome_;
}

bool Relay::ended() const { return outcome_.has_value() || task_->result->get().has_value(); }

net::awaitable<util::Result<Relay, IoError>> start_metered(std::shared_ptr<RelayMeter> meter, std::string host,
                                                           std::uint16_t port, Der cert, Timeouts timeouts) {
  // The relay runs on the runtime's I/O lane: each of its reads and writes completes on the thread that waited
  // for it, where on the runtime's workers nearly every record would wake another thread. Nothing of the
  // caller's is touched there.
  auto task = std::make_shared<Task>(runtime::io_lane(co_await net::this_coro::executor));
  boost::system::error_code ec;
  const tcp::endpoint loopback(net::ip::make_address_v4("127.0.0.1"), 0);
  task->listener.open(loopback.protocol(), ec);
  if (!ec) task->listener.bind(loopback, ec);
  if (!ec) task->listener.listen(net::socket_base::max_listen_connections, ec);
  const auto local = ec ? tcp::endpoint{} : task->listener.local_endpoint(ec);
  if (ec) co_return util::Err{IoError::from(ec)};

  auto deliver = [task](std::exception_ptr error, Outcome outcome) {
    if (error) outcome = RelayError::from({IoKind::Other, "the relay failed unexpectedly", {}});
    task->result->set(std::move(outcome));
  };
  net::co_spawn(task->lane, run(task, std::move(meter), std::move(host), port, std::move(cert), timeouts),
                net::bind_cancellation_slot(task->abort_signal.slot(), std::move(deliver)));
  co_return Relay(task, local.port());
}

}  // namespace tls_relay
