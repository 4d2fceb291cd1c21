// The TLS side of the relay: a client configuration that trusts exactly one certificate, and connecting with it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "core/tls_relay/error.h"
#include "core/tls_relay/pem.h"
#include "core/runtime/clock.h"
#include "core/util/result.h"

typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;

namespace tls_relay {

namespace net = boost::asio;

using TlsStream = net::ssl::stream<net::ip::tcp::socket>;

/// The server-certificate verifier: accepts a server exactly when its end-entity certificate equals `cert` byte
/// for byte; chain, name, OCSP and validity dates are not looked at. Handshake signatures are still checked by
/// `provider` (the OpenSSL library context; null is the default one) against the presented certificate's key.
struct Pinned {
  Der cert;
  OSSL_LIB_CTX* provider = nullptr;

  bool accepts(const unsigned char* der, std::size_t size) const;
  /// `Pinned { cert: <hex>, provider: <name> }`.
  std::string debug() const;
};

/// A new TLS 1.2/1.3 client configuration verifying the server with `Pinned{cert}`; no client certificate, no
/// ALPN. The verifier lives inside the returned context (and the sessions made from it).
std::shared_ptr<net::ssl::context> connector(const Der& cert);

/// What the server's name is for TLS: a DNS name (sent as SNI) or an IP address (not sent).
struct ServerName {
  std::string text;
  bool is_ip = false;
};

/// `host` as a server name; a host that is neither a DNS name nor an IP address is an `Other` error.
util::Result<ServerName, IoError> server_name(const std::string& host);

/// Resolves `host`, connects by TCP to each address in turn (no-delay on), and performs the TLS handshake as
/// `name` with a fresh `connector(cert)`. A refused certificate gives `RelayError::Mismatch`. No step starts once
/// `deadline` has passed (a timed-out `Io` error "the server did not complete the TLS handshake"); the caller
/// bounds the step that runs. Cancellable (terminal) through the awaiting coroutine.
net::awaitable<util::Result<TlsStream, RelayError>> connect_tls(std::string host, std::uint16_t port,
                                                                ServerName name, Der cert, runtime::Deadline deadline);

/// The relay's failure when the connect time-out passes.
RelayError handshake_timed_out();

}  // namespace tls_relay
