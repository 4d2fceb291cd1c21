#include "client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <stdexcept>

#include "test_support/bounded_thread.h"
#include "test_support/poll.h"
#include "core/runtime/use_tuple.h"

namespace devtest {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http_ = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using runtime::use_tuple;

net::awaitable<HttpAnswer> http_op(std::uint16_t port, std::string method, std::string target, std::string body) {
  auto ex = co_await net::this_coro::executor;
  beast::tcp_stream stream(ex);
  stream.expires_after(5s);
  co_await stream.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port), net::use_awaitable);
  http_::request<http_::string_body> req{http_::string_to_verb(method), target, 11};
  req.set(http_::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http_::field::content_type, "application/json");
  req.body() = std::move(body);
  req.prepare_payload();
  co_await http_::async_write(stream, req, net::use_awaitable);
  beast::flat_buffer buffer;
  http_::response<http_::string_body> res;
  co_await http_::async_read(stream, buffer, res, net::use_awaitable);
  co_return HttpAnswer{res.result_int(), res.body()};
}

}  // namespace

HttpAnswer http(std::uint16_t port, const std::string& method, const std::string& target, std::string body) {
  net::io_context ioc;
  auto answer = net::co_spawn(ioc, http_op(port, method, target, std::move(body)), net::use_future);
  ioc.run_for(6s);
  if (answer.wait_for(0s) != std::future_status::ready) throw std::runtime_error("no HTTP answer within 5 s");
  return answer.get();
}

struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  test_support::BoundedThread thread;
  devsvc::Log<WsEvent> events;
  std::size_t taken = 0;
  bool is_open = false;
  unsigned status = 0;
  std::string error;

  net::awaitable<void> connect(std::uint16_t port, std::string target) {
    beast::get_lowest_layer(ws).expires_after(5s);
    auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(net::ip::address_v4::loopback(), port), use_tuple);
    if (ec) {
      error = ec.message();
      co_return;
    }
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws.auto_fragment(false);
    websocket::response_type res;
    auto [hec] = co_await ws.async_handshake(res, "127.0.0.1:" + std::to_string(port), target, use_tuple);
    status = res.result_int();
    if (hec) {
      error = hec.message();
      co_return;
    }
    is_open = true;
    net::co_spawn(ioc, read_loop(), net::detached);
  }

  net::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
      if (ec == websocket::error::closed) {
        WsEvent e{true, {}, "closed"};
        if (ws.reason().code != websocket::close_code::none) e.code = static_cast<std::uint16_t>(ws.reason().code);
        events.add(std::move(e));
        co_return;
      }
      if (ec) {
        events.add({true, std::nullopt, ec.message()});
        co_return;
      }
      events.add({false, std::nullopt, beast::buffers_to_string(buffer.data())});
      buffer.consume(buffer.size());
    }
  }

  net::awaitable<bool> write(std::string text) {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(net::buffer(text), use_tuple);
    co_return !ec;
  }

  net::awaitable<bool> ping_op() {
    const beast::websocket::ping_data empty;
    auto [ec] = co_await ws.async_ping(empty, use_tuple);
    co_return !ec;
  }

  template <class Op>
  bool await(Op op) {
    auto done = net::co_spawn(ioc, std::move(op), net::use_future);
    return done.wait_for(5s) == std::future_status::ready && done.get();
  }
};

WsClient::WsClient(std::uint16_t port, std::string target) : impl_(std::make_unique<Impl>()) {
  auto connected = net::co_spawn(impl_->ioc, impl_->connect(port, std::move(target)), net::use_future);
  impl_->thread = test_support::BoundedThread([ioc = &impl_->ioc] {
    auto guard = net::make_work_guard(*ioc);
    ioc->run();
  }, "the WebSocket client's thread");
  if (connected.wait_for(6s) != std::future_status::ready) impl_->error = "connect timed out";
}

WsClient::~WsClient() {
  std::promise<void> closed;
  net::post(impl_->ioc, [ws = &impl_->ws, &closed] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
    closed.set_value();
  });
  closed.get_future().wait_for(2s);
  impl_->ioc.stop();
  impl_->thread.join_within(test_support::kPatience);
}

bool WsClient::open() const { return impl_->is_open; }
unsigned WsClient::handshake_status() const { return impl_->status; }
const std::string& WsClient::error() const { return impl_->error; }

bool WsClient::send(std::string text) { return impl_->await(impl_->write(std::move(text))); }
bool WsClient::ping() { return impl_->await(impl_->ping_op()); }

std::optional<WsEvent> WsClient::next(milliseconds timeout) {
  auto e = impl_->events.wait_for([](const WsEvent&) { return true; }, timeout, impl_->taken);
  if (e) ++impl_->taken;
  return e;
}

}  // namespace devtest
