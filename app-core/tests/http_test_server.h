// A tiny HTTP/1.1 server on 127.0.0.1 for client tests: one scripted answer per request, on its own thread.
#pragma once

#include <boost/asio.hpp>

#include "test_support/bounded_thread.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace http_test {

namespace net = boost::asio;

/// What the server received. Header names are lower-cased.
struct Received {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
  std::string body;
};

/// How to answer one request.
struct Script {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before answering
  bool stall = false;                  // announce more body than is sent, send the body, then fall silent
  bool trickle = false;                // after the head, send one byte every 50 ms until the client goes away
};

class Server {
 public:
  using Answer = std::function<Script(const Received&)>;

  explicit Server(Answer answer);
  ~Server();

  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::vector<Received> received() const;
  int closed_connections() const { return closed_; }

 private:
  net::awaitable<void> accept_loop();
  net::awaitable<void> serve(net::ip::tcp::socket socket);

  Answer answer_;
  net::io_context io_;
  net::ip::tcp::acceptor acceptor_;
  unsigned short port_;
  mutable std::mutex mu_;
  std::vector<Received> received_;
  std::atomic<int> closed_{0};
  test_support::BoundedThread thread_;  // joined within the shared patience: a handler that hangs fails the test
};

}  // namespace http_test
