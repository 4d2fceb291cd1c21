// Test support for the control channel: a one-connection WebSocket server on 127.0.0.1 and a fixture that drives
// an io_context on the test thread.
#pragma once

#include "core/runtime/clock.h"
#include "test_support/bounded_thread.h"
#include "test_support/poll.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace session_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using ServerWs = ws::stream<tcp::socket&>;

/// A one-connection server on 127.0.0.1, on a thread of its own. `serve` gets the accepted socket; blocking calls
/// in it end when the server is destroyed, which waits for its thread within the shared patience (a `serve` that
/// does not end then fails the test).
class Server {
 public:
  using Serve = std::function<void(tcp::socket&, Server&)>;

  // A small receive buffer makes a peer that stops reading fill up quickly.
  explicit Server(Serve serve, bool small_receive_buffer = false) {
    acceptor_.open(tcp::v4());
    if (small_receive_buffer) acceptor_.set_option(net::socket_base::receive_buffer_size(4096));
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = test_support::BoundedThread([this, serve = std::move(serve)] {
      try {
        tcp::socket socket(io_);
        acceptor_.accept(socket);
        {
          std::lock_guard lock(mu_);
          if (stopping_) return;
          socket_fd_ = socket.native_handle();
        }
        serve(socket, *this);
      } catch (const std::exception&) {
        // The test ended the connection.
      }
    }, "the WebSocket test server's thread");
  }

  ~Server() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      if (socket_fd_ >= 0) ::shutdown(socket_fd_, SHUT_RDWR);
    }
    stopped_.notify_all();
    thread_.join_within(test_support::kPatience);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const char* scheme = "ws") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port()) + "/api/ws/s1";
  }

  // Holds the connection open without touching it until the server is destroyed (at most the shared patience,
  // which only a test that never ends reaches).
  void hold() {
    std::unique_lock lock(mu_);
    stopped_.wait_for(lock, test_support::kPatience, [this] { return stopping_; });
  }

 private:
  net::io_context io_;
  tcp::acceptor acceptor_{io_};
  test_support::BoundedThread thread_;
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  int socket_fd_ = -1;
};

// A server that completes the WebSocket upgrade and then runs `script`.
inline Server::Serve websocket(std::function<void(ServerWs&, Server&)> script) {
  return [script = std::move(script)](tcp::socket& socket, Server& server) {
    ServerWs w(socket);
    w.accept();
    script(w, server);
  };
}

// Reads and answers frames (pongs included) until the client goes away.
inline void read_until_gone(ServerWs& w) {
  beast::flat_buffer buffer;
  for (;;) {
    w.read(buffer);
    buffer.clear();
  }
}

/// Runs coroutines on an io_context driven by the test thread, each bounded by 5 s of real time.
class LoopTest : public ::testing::Test {
 protected:
  template <class T>
  T run(net::awaitable<T> op) {
    auto out = std::make_shared<std::optional<T>>();
    net::co_spawn(io_, store(std::move(op), out), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    if (!run_until([&] { return out->has_value(); })) throw std::runtime_error("the operation did not finish");
    return std::move(**out);
  }

  // Runs the loop until `done` holds; false when it did not within `limit` of real time.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = test_support::kPatience) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) io_.run_one_for(20ms);
    return done();
  }

  ~LoopTest() override { io_.poll(); }

  // The tests' manual clock. Declared before the loop so that it outlives every handler the loop still runs
  // or destroys, the destructor's last poll included.
  runtime::ManualClock clock_;
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};

  // Runs `op` and puts its value into `out` (for operations started with co_spawn and awaited with run_until).
  template <class T>
  static net::awaitable<void> store(net::awaitable<T> op, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(op));
  }
};

}  // namespace session_test
