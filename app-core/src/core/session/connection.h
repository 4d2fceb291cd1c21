// The control channel of one created session: opening it with the hello exchange, sending messages and pings,
// receiving the service's messages, and how long it has been silent.
//
// Threads: a Connection belongs to one task (the engine's); the transport's reader runs on its own strand and
// hands events over through a channel, so receiving is cancellation-safe (a cancelled `next` takes nothing).
#pragma once

#include "core/protocol/messages.h"
#include "core/runtime/channel.h"
#include "core/runtime/clock.h"
#include "core/session/ws_stream.h"
#include "core/util/dispatch.h"
#include "core/util/result.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace session {

// Limits of the channel: opening (TCP, TLS, upgrade), each wait for the hello answer, each frame sent, and the
// closing handshake after the service's close frame.
inline constexpr std::chrono::seconds open_timeout{10};
inline constexpr std::chrono::seconds hello_timeout{10};
inline constexpr std::chrono::seconds send_timeout{15};
inline constexpr std::chrono::seconds close_timeout{5};

/// What the channel yields: one readable message, or its end (the close frame's code; none when the frame had
/// none, the stream ended or reading failed). Passive value.
struct Event {
  struct Message {
    protocol::Incoming incoming;
    bool operator==(const Message&) const = default;
  };
  struct Closed {
    std::optional<std::uint16_t> code;
    bool operator==(const Closed&) const = default;
  };

  /// The alternatives of `kind` by name, for a switch (`util::alternative`); each is named beside it below.
  enum Kind : std::size_t { message, closed, last = closed };
  util::Alternatives<util::Case<message, Message>, util::Case<closed, Closed>> kind;

  bool operator==(const Event&) const = default;
};

/// Why `connect` failed: a failure text ("timeout", "no hello_ok", or the transport's or sender's text), or the
/// service closed the channel before accepting the hello. Passive value.
struct ConnectError {
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  struct Closed {
    std::optional<std::uint16_t> code;
    bool operator==(const Closed&) const = default;
  };

  std::variant<Failed, Closed> kind;

  bool operator==(const ConnectError&) const = default;
};

/// One WebSocket frame the application sends: a text, or a ping with an empty payload.
struct Frame {
  struct Text {
    std::string text;
  };
  struct Ping {};

  std::variant<Text, Ping> kind;
};

/// One open control channel. Move-only; dropping it closes the socket without a close handshake. A failed send
/// leaves it unusable: the caller treats that as a lost channel.
class Connection {
 public:
  Connection(WsStream stream, runtime::Receiver<Event> events);

  // The message as one compact JSON text frame.
  net::awaitable<util::Result<util::Unit>> send(const protocol::Outgoing& message);
  // Written and flushed within `send_timeout` of the call, or "send timeout".
  net::awaitable<util::Result<util::Unit>> send_frame(Frame frame);
  // The pong is not awaited; like every frame it refreshes the last-received instant when it comes.
  net::awaitable<util::Result<util::Unit>> ping();

  // The next event; waits as long as it takes. After the end it yields Closed without a code again.
  net::awaitable<Event> next();
  // The same events as a channel, for a select arm; it is drained and ended once the channel has closed.
  runtime::Receiver<Event>& events() { return events_; }

  // Time since the last frame of any kind arrived (or since opening).
  runtime::Clock::duration idle_for() const { return stream_.idle_for(); }

 private:
  WsStream stream_;
  runtime::Receiver<Event> events_;
};

// Opens "{ws_url(base_url)}/api/ws/{session_id}" within `open_timeout`, sends the hello (role "app", `secret`,
// host true) and waits for hello_ok (see await_hello_ok). Runs inside a runtime task; `clock` outlives the
// connection. Any failure drops the half-open channel without a close handshake.
net::awaitable<util::Result<Connection, ConnectError>> connect(std::string base_url, std::string session_id,
                                                               std::string secret,
                                                               runtime::Clock& clock = runtime::steady_clock());

// The hello wait: other messages are dropped, each restarting the `hello_timeout` wait; a close gives
// ConnectError::Closed with its code, silence "no hello_ok".
net::awaitable<util::Result<util::Unit, ConnectError>> await_hello_ok(runtime::Receiver<Event>& events,
                                                                      runtime::Clock& clock);

}  // namespace session
