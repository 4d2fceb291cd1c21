// WebSocket client transport of the control channel: "ws://" over TCP, "wss://" over TLS checked against the
// system's public roots (host name verified, SNI sent).
//
// One long-lived reader per stream reports what arrives through a sink; sends and pings are bounded by a deadline
// after which the socket is closed (a timed-out or failed write leaves the stream unusable). Every operation runs
// on the stream's own strand, so the handle may be used from any task; one send or ping at a time.
#pragma once

#include "core/runtime/clock.h"
#include "core/util/result.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace session {

namespace net = boost::asio;

/// One complete text message.
struct WsText {
  std::string text;
};

/// The stream has ended: the close frame's code, or none (close frame without a code, end of stream, read failure).
struct WsClosed {
  std::optional<std::uint16_t> code;
};

using WsEvent = std::variant<WsText, WsClosed>;

// Receives the reader's events on the stream's strand; WsClosed comes exactly once and last. It may be called after
// the WsStream handle is gone, so it must own whatever it touches.
using WsSink = std::function<void(WsEvent)>;

/// Time limits of the transport.
struct WsLimits {
  runtime::Clock::duration open;      // name resolution, TCP, TLS and the upgrade together
  runtime::Clock::duration teardown;  // after a close frame, how long the closing handshake may keep the socket
};

/// An open WebSocket. Move-only; dropping it closes the socket without a close handshake.
class WsStream {
 public:
  class Impl;

  // Opens `url` ("ws://" or "wss://"). Fails with "timeout" at the moment `limits.open` elapses, whatever step
  // runs (a name lookup still running is abandoned), otherwise with the failure's text. `time` outlives the stream. The last-received instant starts at the moment of opening.
  static net::awaitable<util::Result<WsStream>> open(std::string url, WsLimits limits, runtime::Clock& time, WsSink sink);

  WsStream(WsStream&&) noexcept;
  WsStream& operator=(WsStream&&) noexcept;
  ~WsStream();

  // One text frame (never fragmented). Fails with "send timeout" when `timeout` elapses first.
  net::awaitable<util::Result<util::Unit>> send_text(std::string text, runtime::Clock::duration timeout);
  // A ping with an empty payload; the pong is not awaited.
  net::awaitable<util::Result<util::Unit>> ping(runtime::Clock::duration timeout);

  // When the last frame of any kind (pongs included) arrived, and how long ago that was.
  runtime::Clock::time_point last_received() const;
  runtime::Clock::duration idle_for() const;

 private:
  explicit WsStream(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace session
