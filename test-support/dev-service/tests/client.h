// Small HTTP and WebSocket clients for the development service's tests. Every call is bounded in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "log.h"

namespace devtest {

using std::chrono::milliseconds;

/// An HTTP answer: status and body.
struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

// One request to http://127.0.0.1:port{target}; throws std::runtime_error when no answer comes within 5 s.
HttpAnswer http(std::uint16_t port, const std::string& method, const std::string& target, std::string body = {});

/// What a WebSocket client saw: a text message, or the end of the channel.
struct WsEvent {
  bool closed = false;                // the channel ended; `code` is the close frame's code, if any
  std::optional<std::uint16_t> code;
  std::string text;                   // the message, or why the channel ended
};

/// A WebSocket client on a thread of its own; received messages queue up until `next` takes them.
class WsClient {
 public:
  // Connects to ws://127.0.0.1:port{target} within 5 s. Check `open()`; a refused upgrade leaves its status.
  WsClient(std::uint16_t port, std::string target);
  ~WsClient();

  bool open() const;
  unsigned handshake_status() const;   // 101 once open
  const std::string& error() const;

  bool send(std::string text);          // false when it could not be sent within 5 s
  bool ping();
  // The next event, or nothing within `timeout`.
  std::optional<WsEvent> next(milliseconds timeout = milliseconds(5000));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devtest
