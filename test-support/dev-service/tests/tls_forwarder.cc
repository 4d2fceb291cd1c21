#include "tls_forwarder.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <iostream>

#include "test_support/bounded_thread.h"
#include "test_support/poll.h"
#include "core/runtime/use_tuple.h"

namespace devtest {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;
using runtime::use_tuple;

/// Both ends of one forwarded connection.
struct Pair {
  Pair(tcp::socket s, ssl::context& tls) : plain(std::move(s)), secure(plain.get_executor(), tls) {}
  tcp::socket plain;
  ssl::stream<tcp::socket> secure;
  void close() {
    boost::system::error_code ignored;
    plain.close(ignored);
    secure.lowest_layer().close(ignored);
  }
};

// Copies one direction; when it ends, the whole pair is closed (the publisher's end is the end of the stream).
template <class From, class To>
net::awaitable<void> copy(std::shared_ptr<Pair> pair, From& from, To& to) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(net::buffer(buf), use_tuple);
    if (ec) break;
    auto [wec, wn] = co_await net::async_write(to, net::buffer(buf.data(), n), use_tuple);
    if (wec) break;
  }
  pair->close();
}

}  // namespace

struct TlsForwarder::Impl {
  net::io_context ioc{1};
  ssl::context tls{ssl::context::tls_client};
  tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0)};
  std::uint16_t target;
  test_support::BoundedThread thread;

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      net::co_spawn(ioc, forward(std::make_shared<Pair>(std::move(socket), tls)), net::detached);
    }
  }

  net::awaitable<void> forward(std::shared_ptr<Pair> pair) {
    boost::system::error_code ec;
    std::tie(ec) = co_await pair->secure.lowest_layer().async_connect(
        tcp::endpoint(net::ip::address_v4::loopback(), target), use_tuple);
    if (!ec) {
      pair->secure.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
      std::tie(ec) = co_await pair->secure.async_handshake(ssl::stream_base::client, use_tuple);
    }
    if (ec) {
      std::cerr << "forwarder: " << ec.message() << "\n";
      pair->close();
      co_return;
    }
    co_await (copy(pair, pair->plain, pair->secure) && copy(pair, pair->secure, pair->plain));
  }
};

TlsForwarder::TlsForwarder(std::uint16_t target_port, std::filesystem::path ca) : impl_(std::make_unique<Impl>()) {
  impl_->target = target_port;
  impl_->tls.set_verify_mode(ssl::verify_peer);
  impl_->tls.load_verify_file(ca.string());
  net::co_spawn(impl_->ioc, impl_->accept_loop(), net::detached);
  impl_->thread = test_support::BoundedThread([ioc = &impl_->ioc] { ioc->run(); }, "the TLS forwarder's thread");
}

TlsForwarder::~TlsForwarder() {
  impl_->ioc.stop();
  impl_->thread.join_within(test_support::kPatience);
}

std::uint16_t TlsForwarder::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace devtest
