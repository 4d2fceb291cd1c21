/*
 * Resolves a host, connects to the first address that answers and runs a TLS client handshake that
 * succeeds only with the pinned certificate. `connect_tls` builds a new context through
 * `connector` for each connection, and the verify callback finds its `Pinned` through that
 * context. The name from `server_name` only fills the SNI extension and is not compared with the
 * certificate. The deadline is checked between steps, so cutting short a step that is already
 * running is left to the caller.
 */
#include "core/runtime/use_tuple.h"
#include "core/tls_relay/tls.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/lookup.h"
#include "core/util/stream_writer.h"

namespace tls_relay {

namespace {

using net::ip::tcp;
using runtime::use_tuple;

[[noreturn]] void broken(const char* what) { util::abort_with(fmt::format("tls_relay: {}\n", what)); }

// The verifier belongs to the SSL_CTX (ex data freed with it), so sessions that outlive the asio context
// object still find it.
int pinned_index() {
  // Each registration reserves a new slot, so the static keeps it to one for the whole process.
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<Pinned*>(ptr);
      });
  if (index < 0) broken("no ex data index for the verifier");
  return index;
}

// Replaces OpenSSL's chain verification: only the end-entity certificate's bytes count.
int verify_pinned(X509_STORE_CTX* store, void* arg) {
  const auto* pinned = static_cast<const Pinned*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = nullptr;
  // With `der` null, `i2d_X509` allocates the buffer itself and gives a negative size on failure;
  // the free below accepts null, so one path serves every case.
  const int size = leaf == nullptr ? -1 : i2d_X509(leaf, &der);
  const bool ok = size > 0 && pinned->accepts(der, static_cast<std::size_t>(size));
  OPENSSL_free(der);
  if (!ok) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

bool dns_name(const std::string& host) {
  std::string_view rest(host);
  // One trailing dot marks a fully qualified name and does not count towards the 253 characters.
  // "example.com." passes, while "example.com.." still ends in an empty label after the cut and is
  // refused.
  if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  if (rest.empty() || rest.size() > 253) return false;
  while (true) {
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    const bool chars_ok = std::all_of(label.begin(), label.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!chars_ok) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

}  // namespace

bool Pinned::accepts(const unsigned char* der, std::size_t size) const {
  // The sizes are compared first, so `memcmp` stays within both buffers and a mere prefix of the
  // certificate does not match.
  return size == cert.size() && std::memcmp(der, cert.data(), size) == 0;
}

std::string Pinned::debug() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "Pinned { cert: ";
  for (unsigned char b : cert) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  out += ", provider: ";
  out += provider == nullptr ? "OpenSSL default" : "OpenSSL library context";
  out += " }";
  return out;
}

std::shared_ptr<net::ssl::context> connector(const Der& cert) {
  auto pinned = std::make_unique<Pinned>(Pinned{cert, nullptr});
  SSL_CTX* ctx = SSL_CTX_new_ex(pinned->provider, nullptr, TLS_client_method());
  if (ctx == nullptr) broken("cannot create a TLS client configuration");
  auto context = std::make_shared<net::ssl::context>(ctx);  // takes ownership
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    broken("TLS 1.2 and 1.3 unavailable");
  // Without `SSL_VERIFY_PEER` a client carries on with the handshake even when the callback
  // returns 0.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &verify_pinned, pinned.get());
  if (SSL_CTX_set_ex_data(ctx, pinned_index(), pinned.get()) != 1) broken("cannot attach the verifier");
  // Released only once the context holds the pointer; from here the ex data callback deletes it
  // together with the SSL_CTX.
  pinned.release();
  return context;
}

util::Result<ServerName, IoError> server_name(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  if (!ec) return ServerName{host, true};
  if (dns_name(host)) return ServerName{host, false};
  return util::Err{IoError{IoKind::Other, "invalid server name: " + host, {}}};
}

RelayError handshake_timed_out() { return RelayError::from(timed_out("the server did not complete the TLS handshake")); }

net::awaitable<util::Result<TlsStream, RelayError>> connect_tls(std::string host, std::uint16_t port,
                                                                ServerName name, Der cert, runtime::Deadline deadline) {
  auto executor = co_await net::this_coro::executor;
  auto lookup = runtime::resolve(host, std::to_string(port));
  auto endpoints = co_await std::move(lookup);
  if (!endpoints) co_return util::Err{RelayError::from(IoError::from(endpoints.error()))};
  // With no address the loop below would not run and `last` would stay clear, as if a connection
  // had been made.
  if (endpoints->empty())
    co_return util::Err{RelayError::from({IoKind::InvalidInput, "could not resolve to any address", {}})};

  tcp::socket socket(executor);
  boost::system::error_code last;
  for (const auto& endpoint : *endpoints) {
    if (deadline.passed()) co_return util::Err{handshake_timed_out()};
    // A socket that failed to connect is closed so that `async_connect` opens it afresh for the
    // next address, which may be IPv6 after IPv4. Closing the unopened socket on the first round
    // does nothing.
    socket.close(last);
    auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
    last = ec;
    if (!ec) break;
  }
  if (last) co_return util::Err{RelayError::from(IoError::from(last))};
  socket.set_option(tcp::no_delay(true), last);
  if (last) co_return util::Err{RelayError::from(IoError::from(last))};

  if (deadline.passed()) co_return util::Err{handshake_timed_out()};
  auto context = connector(cert);
  TlsStream stream(std::move(socket), *context);
  // Set before the handshake because the name travels in the ClientHello; SNI does not allow
  // address literals, so those are left out.
  if (!name.is_ip && SSL_set_tlsext_host_name(stream.native_handle(), name.text.c_str()) != 1) {
    ERR_clear_error();
    co_return util::Err{RelayError::from({IoKind::Other, "cannot set the TLS server name", {}})};
  }
  auto [handshake_error] = co_await stream.async_handshake(net::ssl::stream_base::client, use_tuple);
  if (handshake_error) {
    IoError io = IoError::from(handshake_error);
    if (is_mismatch(io)) co_return util::Err{RelayError::mismatch()};
    co_return util::Err{RelayError::from(std::move(io))};
  }
  // A handshake that finishes too late still counts as timed out, and the stream closes as it goes
  // out of scope.
  if (deadline.passed()) co_return util::Err{handshake_timed_out()};
  co_return std::move(stream);
}

}  // namespace tls_relay
