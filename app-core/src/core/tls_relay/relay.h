// The loopback-to-TLS relay: accepts FFmpeg's one plain RTSP connection on 127.0.0.1 and carries it to the media
// server over TLS, trusting only the pinned certificate, while metering the bytes sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/tls_relay/error.h"
#include "core/tls_relay/meter.h"
#include "core/tls_relay/pem.h"
#include "core/tls_relay/pump.h"
#include "core/runtime/clock.h"
#include "core/util/result.h"

namespace tls_relay {

/// Which copying direction ended first: `Local` (FFmpeg closed its connection) or `Server` (the server did).
enum class Side { Local, Server };

/// How a relay ended: a direction ended normally, or it failed.
using Outcome = std::variant<Side, RelayError>;

/// The relay's time-outs; the defaults are the ones the transmitter uses.
struct Timeouts {
  Duration connect = std::chrono::seconds(10);       // name lookup, TCP connection and TLS handshake together
  Duration first_answer = std::chrono::seconds(15);  // the server's first bytes after the handshake
  Duration write = std::chrono::seconds(15);         // each write, in either direction
  Duration close = std::chrono::milliseconds(500);   // ending the session towards the server once FFmpeg has closed
  runtime::Clock* connect_clock = nullptr;  // the clock `connect` runs on (none: the steady clock); outlives the relay
  runtime::Clock* close_clock = nullptr;    // the clock `close` runs on (none: the steady clock); outlives the relay
};

/// A started relay: the loopback port it listens on and its running task. The task runs on the I/O lane
/// (`runtime::io_lane`) of the context that started it. Destroying the handle (or `abort`) aborts the task, closing
/// both connections at once; an abort while the relay only closes (its copying over) keeps the copying's outcome.
/// The handle itself is used from one task at a time; `abort` may be called from any thread. The handle must not
/// outlive the execution context the relay runs on.
class Relay {
 public:
  struct Task;
  Relay(std::shared_ptr<Task> task, std::uint16_t port);
  Relay(Relay&&) noexcept = default;
  Relay& operator=(Relay&& other) noexcept;
  ~Relay();

  std::uint16_t port() const { return port_; }
  /// Waits until the task has ended and gives its outcome (again on later calls).
  net::awaitable<Outcome> outcome();
  /// As `outcome`, but gives nothing when the task has not ended within `limit`.
  net::awaitable<std::optional<Outcome>> outcome_within(Duration limit);
  /// Whether the task has ended, without waiting: `outcome` then gives at once. Any thread.
  bool ended() const;
  /// Ends the task if it still runs (its outcome then is an `Io` error "the relay was aborted").
  void abort();

 private:
  std::shared_ptr<Task> task_;
  std::uint16_t port_ = 0;
  std::optional<Outcome> outcome_;
};

/// Binds a listener to 127.0.0.1 on a port the system chooses and starts the relay task towards `host`:`port`,
/// which accepts one connection (a second one is refused), connects with `connect_tls` under `timeouts.connect`
/// (ending with "the server did not complete the TLS handshake" the moment it passes, whatever step runs), then
/// pumps both ways until one direction ends; writes towards the server are recorded in `meter`. When FFmpeg's
/// side ended first, the relay then ends the TLS session (close_notify), shuts down its sending side and reads off
/// what the server still sends until it closes, within `timeouts.close`, so that FFmpeg's last bytes are not lost
/// to a reset; otherwise (or past that limit) both connections are closed at once. The outcome is given once both
/// are closed. A failure to bind or to read the local port is returned and nothing is started.
net::awaitable<util::Result<Relay, IoError>> start_metered(std::shared_ptr<RelayMeter> meter, std::string host,
                                                           std::uint16_t port, Der cert, Timeouts timeouts = {});

}  // namespace tls_relay
