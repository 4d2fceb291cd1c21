// Copying one direction of the relay: read into one buffer, write it all out, with time-outs and metering.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/tls_relay/error.h"
#include "core/tls_relay/meter.h"
#include "core/util/result.h"

namespace tls_relay {

namespace net = boost::asio;

using Duration = std::chrono::steady_clock::duration;

/// Size of the one buffer each pump reuses for every read (a full TLS record of plaintext).
inline constexpr std::size_t kPumpBuffer = 16384;

/// Copies from `reader` to `writer` until `reader` ends (success; a plain socket reader that the peer resets has
/// ended too) or an operation fails. The first read must complete within `first_read` when given ("the server did
/// not answer"); every write within `write_timeout` ("the other side stopped reading"). With a `meter`, each write
/// is recorded in it (bytes only when the write completed). `reader` and `writer` must outlive the pump; closing
/// either ends it early. Runs on a serialized executor (a strand or a single thread). Instantiated for plain TCP
/// sockets and `TlsStream` in either role; a plain socket reader is switched to non-blocking mode so that waiting
/// data is read without a scheduler round.
template <class Reader, class Writer>
net::awaitable<util::Result<util::Unit, IoError>> pump(Reader& reader, Writer& writer, RelayMeter* meter,
                                                       std::optional<Duration> first_read, Duration write_timeout);

}  // namespace tls_relay
