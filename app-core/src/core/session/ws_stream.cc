// All Beast code of the application lives here: instantiating Beast's TLS WebSocket with coroutines is costly to
// compile, so nothing else includes it.
#include "core/session/ws_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "core/runtime/lookup.h"
#include "core/runtime/task.h"
#include "core/runtime/use_tuple.h"

#include <atomic>
#include <exception>
#include <type_traits>

namespace session {

namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Strand = net::strand<net::any_io_executor>;

namespace {

using runtime::use_tuple;

/// Where to connect, taken apart from a "ws://" or "wss://" address.
struct Target {
  bool tls = false;
  std::string host;         // name or address, without brackets: resolved and verified against the certificate
  std::string port;
  std::string host_header;  // as written in the address, port included
  std::string resource;     // path and query, "/" at least
};

util::Result<Target> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return util::err("invalid address: " + parsed.error().message());
  const auto& u = *parsed;
  Target t;
  if (u.scheme() == "wss") {
    t.tls = true;
  } else if (u.scheme() != "ws") {
    return util::err("unsupported scheme: " + std::string(u.scheme()));
  }
  t.host = u.host_address();
  if (t.host.empty()) return util::err("invalid address: no host");
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = u.encoded_host_and_port();
  t.resource = u.encoded_target();
  if (t.resource.empty()) t.resource = "/";
  return t;
}

bool is_address(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

/// The shared state of one stream. Lives as long as the handle, the reader or a running operation holds it; every
/// member below the constructor is touched on the strand only.
class WsStream::Impl : public std::enable_shared_from_this<WsStream::Impl> {
 public:
  Impl(Strand strand, runtime::Clock& time, WsSink sink, runtime::Clock::duration teardown)
      : strand_(std::move(strand)), time_(time), sink_(std::move(sink)), teardown_(teardown) {
    touch();
  }
  virtual ~Impl() = default;

  const Strand& strand() const { return strand_; }
  runtime::Clock& time() const { return time_; }

  runtime::Clock::time_point last_received() const {
    return runtime::Clock::time_point(runtime::Clock::duration(last_.load(std::memory_order_relaxed)));
  }
  void touch() { last_.store(time_.now().time_since_epoch().count(), std::memory_order_relaxed); }

  // Lookup, TCP, TLS and the upgrade; a step due to start after `deadline` is not started (timed_out).
  virtual net::awaitable<error_code> connect(Target target, runtime::Deadline deadline) = 0;
  virtual net::awaitable<error_code> write_text(std::string text) = 0;
  virtual net::awaitable<error_code> write_ping() = 0;
  // Ends every pending and later operation on the stream.
  virtual void close_socket() = 0;
  // Runs until the stream ends; the caller keeps the Impl alive meanwhile.
  virtual net::awaitable<void> read_loop() = 0;

 protected:
  void emit(WsEvent event) {
    if (closed_) return;
    closed_ = std::holds_alternative<WsClosed>(event);
    if (sink_) sink_(std::move(event));
  }

  // A close frame: report it at once, and bound the closing handshake, which a peer can stall.
  void closing(std::uint16_t code) {
    emit(WsClosed{code == 0 ? std::nullopt : std::optional<std::uint16_t>(code)});
    if (!teardown_dog_) teardown_dog_ = arm(time_.now() + teardown_);
  }

  void ended() {
    if (teardown_dog_) teardown_dog_->disarm();
    emit(WsClosed{});
  }

 private:
  /// A time limit on the closing handshake: it closes the socket when it passes before `disarm`.
  struct Watchdog {
    net::cancellation_signal stop;
    void disarm() { stop.emit(net::cancellation_type::terminal); }
  };

  std::shared_ptr<Watchdog> arm(runtime::Clock::time_point at) {
    auto dog = std::make_shared<Watchdog>();
    net::co_spawn(strand_, watch(shared_from_this(), at),
                  net::bind_cancellation_slot(dog->stop.slot(), [](std::exception_ptr) {}));
    return dog;
  }

  static net::awaitable<void> watch(std::shared_ptr<Impl> self, runtime::Clock::time_point at) {
    co_await self->time_.sleep_until(at);
    self->close_socket();
  }

  Strand strand_;
  runtime::Clock& time_;
  std::atomic<runtime::Clock::duration::rep> last_{0};
  WsSink sink_;
  runtime::Clock::duration teardown_;
  bool closed_ = false;
  std::shared_ptr<Watchdog> teardown_dog_;
};

namespace {

using PlainWs = ws::stream<tcp::socket>;
using TlsWs = ws::stream<ssl::stream<tcp::socket>>;

template <class Stream>
class Channel final : public WsStream::Impl {
  static constexpr bool tls = std::is_same_v<Stream, TlsWs>;

 public:
  Channel(Strand strand, runtime::Clock& time, WsSink sink, runtime::Clock::duration teardown)
      : Impl(strand, time, std::move(sink), teardown), ws_(make_stream(strand)) {}

  net::awaitable<error_code> connect(Target t, runtime::Deadline deadline) override {
    auto lookup = runtime::resolve(t.host, t.port);
    auto endpoints = co_await std::move(lookup);
    if (!endpoints) co_return endpoints.error();
    if (deadline.passed()) co_return net::error::timed_out;
    auto [connect_ec, endpoint] =
        co_await net::async_connect(beast::get_lowest_layer(ws_), *endpoints, use_tuple);
    if (connect_ec) co_return connect_ec;
    if (deadline.passed()) co_return net::error::timed_out;
    if constexpr (tls) {
      auto& layer = ws_.next_layer();
      if (!is_address(t.host) && !SSL_set_tlsext_host_name(layer.native_handle(), t.host.c_str()))
        co_return error_code(static_cast<int>(ERR_get_error()), net::error::get_ssl_category());
      layer.set_verify_mode(ssl::verify_peer);
      layer.set_verify_callback(ssl::host_name_verification(t.host));
      auto [tls_ec] = co_await layer.async_handshake(ssl::stream_base::client, use_tuple);
      if (tls_ec) co_return tls_ec;
      if (deadline.passed()) co_return net::error::timed_out;
    }
    // The application's keep-alive bounds silence; the deadlines here bound the handshakes.
    ws_.set_option(ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
    ws_.auto_fragment(false);
    ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
      touch();
      if (kind == ws::frame_type::close) closing(static_cast<std::uint16_t>(ws_.reason().code));
    });
    auto [upgrade_ec] = co_await ws_.async_handshake(t.host_header, t.resource, use_tuple);
    co_return upgrade_ec;
  }

  net::awaitable<error_code> write_text(std::string text) override {
    ws_.text(true);
    auto [ec, written] = co_await ws_.async_write(net::buffer(text), use_tuple);
    co_return ec;
  }

  net::awaitable<error_code> write_ping() override {
    const ws::ping_data empty;
    auto [ec] = co_await ws_.async_ping(empty, use_tuple);
    co_return ec;
  }

  void close_socket() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  net::awaitable<void> read_loop() override {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read_some(buffer, 0, use_tuple);
      if (ec) break;
      touch();
      if (!ws_.is_message_done()) continue;
      if (ws_.got_text()) emit(WsText{beast::buffers_to_string(buffer.data())});
      buffer.clear();
    }
    ended();
  }

 private:
  Stream make_stream(const Strand& strand) {
    if constexpr (tls) {
      return Stream(strand, context_);
    } else {
      return Stream(strand);
    }
  }

  struct NoContext {};
  using Context = std::conditional_t<tls, ssl::context, NoContext>;

  static Context make_context() {
    if constexpr (tls) {
      ssl::context ctx(ssl::context::tls_client);
      ctx.set_default_verify_paths();
      return ctx;
    } else {
      return {};
    }
  }

  Context context_ = make_context();  // must outlive ws_
  Stream ws_;
};

net::awaitable<void> reading(std::shared_ptr<WsStream::Impl> impl) { co_await impl->read_loop(); }

// What the strand-side steps give back: nothing, or the failure's text.
using Failure = std::optional<std::string>;

util::Result<util::Unit> as_result(Failure failure) {
  if (failure) return util::err(std::move(*failure));
  return util::Unit{};
}

// Runs on the strand: connects, then starts the reader. A connection made after the deadline is not used.
net::awaitable<Failure> opening(std::shared_ptr<WsStream::Impl> impl, Target target, runtime::Deadline deadline) {
  auto ec = co_await impl->connect(std::move(target), deadline);
  if (ec || deadline.passed()) {
    impl->close_socket();
    if (deadline.passed()) co_return "timeout";
    co_return ec.message();
  }
  impl->touch();
  net::co_spawn(impl->strand(), reading(impl), [](std::exception_ptr) {});
  co_return std::nullopt;
}

// Runs on the strand: one write. Any failure closes the socket, as the stream is then unusable.
net::awaitable<Failure> writing(std::shared_ptr<WsStream::Impl> impl, bool ping, std::string text) {
  error_code ec;
  if (ping) {
    ec = co_await impl->write_ping();
  } else {
    ec = co_await impl->write_text(std::move(text));
  }
  if (ec) {
    impl->close_socket();
    co_return ec.message();
  }
  co_return std::nullopt;
}

// Runs `step` on the stream's strand under `deadline`. When the deadline passes first the step is abandoned and the
// socket closed (which ends the step), and the result is `timeout_text` at once.
net::awaitable<Failure> bounded(std::shared_ptr<WsStream::Impl> impl, runtime::Deadline deadline,
                                net::awaitable<Failure> step, const char* timeout_text) {
  auto op = runtime::within(deadline, impl->strand(), std::move(step));
  auto outcome = co_await std::move(op);
  if (outcome) co_return std::move(*outcome);
  net::post(impl->strand(), [impl] { impl->close_socket(); });
  co_return timeout_text;
}

}  // namespace

net::awaitable<util::Result<WsStream>> WsStream::open(std::string url, WsLimits limits, runtime::Clock& time,
                                                      WsSink sink) {
  auto target = parse_target(url);
  if (!target) co_return util::Err{target.error()};
  const auto deadline = runtime::Deadline::after(time, limits.open);
  Strand strand = net::make_strand(co_await net::this_coro::executor);
  std::shared_ptr<Impl> impl;
  if (target->tls) {
    impl = std::make_shared<Channel<TlsWs>>(strand, time, std::move(sink), limits.teardown);
  } else {
    impl = std::make_shared<Channel<PlainWs>>(strand, time, std::move(sink), limits.teardown);
  }
  auto op = bounded(impl, deadline, opening(impl, std::move(*target), deadline), "timeout");
  auto failure = co_await std::move(op);
  if (failure) co_return util::err(std::move(*failure));
  co_return WsStream(std::move(impl));
}

WsStream::WsStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsStream::WsStream(WsStream&&) noexcept = default;

WsStream& WsStream::operator=(WsStream&& other) noexcept {
  if (this != &other) {
    WsStream dropped(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

WsStream::~WsStream() {
  if (!impl_) return;
  auto& strand = impl_->strand();
  net::post(strand, [impl = std::move(impl_)] { impl->close_socket(); });
}

net::awaitable<util::Result<util::Unit>> WsStream::send_text(std::string text, runtime::Clock::duration timeout) {
  const auto deadline = runtime::Deadline::after(impl_->time(), timeout);
  auto op = bounded(impl_, deadline, writing(impl_, false, std::move(text)), "send timeout");
  co_return as_result(co_await std::move(op));
}

net::awaitable<util::Result<util::Unit>> WsStream::ping(runtime::Clock::duration timeout) {
  const auto deadline = runtime::Deadline::after(impl_->time(), timeout);
  auto op = bounded(impl_, deadline, writing(impl_, true, {}), "send timeout");
  co_return as_result(co_await std::move(op));
}

runtime::Clock::time_point WsStream::last_received() const { return impl_->last_received(); }

runtime::Clock::duration WsStream::idle_for() const { return impl_->time().now() - impl_->last_received(); }

}  // namespace session
