/*
 * Runs a Boost.Asio server on one thread, built from coroutines: one accepts connections, and each
 * connection gets its own, which reads a request, asks the answer callback what to send, records
 * the request and writes the scripted response. A connection serves further requests until
 * something in its loop throws. Tests look at the results from their own thread, so a mutex guards
 * the recorded requests and the count of ended connections is atomic.
 */
#include "http_test_server.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cctype>

#include "test_support/poll.h"

namespace http_test {

namespace {

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Cuts the request line at its two spaces: in "GET /a HTTP/1.1" they stand at 3 and 6, so the
// target is the 2 characters from 4. A repeated header keeps its last value.
Received parse_head(const std::string& head) {
  Received r;
  auto line_end = head.find("\r\n");
  auto first = head.substr(0, line_end);
  auto sp1 = first.find(' ');
  auto sp2 = first.find(' ', sp1 + 1);
  r.method = first.substr(0, sp1);
  r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    auto line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[lower(line.substr(0, colon))] = value;
    }
    pos = end + 2;
  }
  return r;
}

}  // namespace

// Port 0 lets the system pick a free port, which is read back from the acceptor, so acceptor_ must
// be declared before port_.
Server::Server(Answer answer)
    : answer_(std::move(answer)),
      acceptor_(io_, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
      port_(acceptor_.local_endpoint().port()) {
  // Queued before the thread starts, since run() returns at once when the context has no work.
  net::co_spawn(io_, accept_loop(), net::detached);
  thread_ = test_support::BoundedThread([this] { io_.run(); }, "the HTTP test server's thread");
}

Server::~Server() {
  // Makes run() return although the accept loop is still waiting; the join would otherwise not
  // finish.
  io_.stop();
  thread_.join_within(test_support::kPatience);
}

std::vector<Received> Server::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

net::awaitable<void> Server::accept_loop() {
  for (;;) {
    auto socket = co_await acceptor_.async_accept(net::use_awaitable);
    net::co_spawn(io_, serve(std::move(socket)), net::detached);
  }
}

net::awaitable<void> Server::serve(net::ip::tcp::socket socket) {
  using namespace std::chrono_literals;
  try {
    std::string buffer;
    for (;;) {
      auto head_end = co_await net::async_read_until(socket, net::dynamic_buffer(buffer), "\r\n\r\n", net::use_awaitable);
      Received r = parse_head(buffer.substr(0, head_end));
      buffer.erase(0, head_end);
      std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
      // Reading the head may already have fetched part of the body: with a length of 10 and 4
      // bytes buffered, 6 more are awaited.
      if (buffer.size() < length)
        co_await net::async_read(socket, net::dynamic_buffer(buffer), net::transfer_exactly(length - buffer.size()),
                                 net::use_awaitable);
      r.body = buffer.substr(0, length);
      buffer.erase(0, length);
      Script s = answer_(r);
      {
        // Recorded before any response byte goes out, so a client that has its answer finds the
        // request in received().
        std::lock_guard lock(mu_);
        received_.push_back(r);
      }
      net::steady_timer timer(socket.get_executor());
      if (s.delay.count() > 0) {
        timer.expires_after(s.delay);
        co_await timer.async_wait(net::use_awaitable);
      }
      std::string head = "HTTP/1.1 " + std::to_string(s.status) + " " + reason(s.status) + "\r\n";
      for (auto& [n, v] : s.headers) head += n + ": " + v + "\r\n";
      // A stalling answer announces more than it sends.
      if (!s.trickle) head += "Content-Length: " + std::to_string(s.body.size() + (s.stall ? 1000 : 0)) + "\r\n";
      head += "\r\n";
      co_await net::async_write(socket, net::buffer(head), net::use_awaitable);
      if (s.trickle) {
        for (;;) {
          co_await net::async_write(socket, net::buffer("x", 1), net::use_awaitable);
          timer.expires_after(50ms);
          co_await timer.async_wait(net::use_awaitable);
        }
      }
      co_await net::async_write(socket, net::buffer(s.body), net::use_awaitable);
      if (s.stall) {
        // Wait until the client gives up and closes.
        char byte;
        co_await socket.async_read_some(net::buffer(&byte, 1), net::use_awaitable);
      }
    }
  } catch (const std::exception&) {
  }
  // Reached through an exception, such as the end of file when a client closes between requests.
  ++closed_;
}

}  // namespace http_test
