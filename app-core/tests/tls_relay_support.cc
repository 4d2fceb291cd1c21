/*
 * Supports TLS tests with generated certificates, a scripted loopback server and a time-limited
 * way to run coroutines. An Identity made here feeds the server's TLS context or acts as issuer
 * for a further Identity, so chains are built from the root down. The server accepts a single
 * connection and follows one Behaviour, recording what it sees in a State shared between its
 * coroutines and the TlsServer object. Nothing moves until the io_context runs, and a server still
 * waiting counts as work, so a test body must close or destroy it before run_with accepts the
 * outcome.
 */
#include "tls_relay_support.h"
#include "test_support/build_paths.h"
#include "core/runtime/use_tuple.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace relay_test {

namespace {

using net::ip::tcp;
using runtime::use_tuple;

// The free function is a template argument, so the deleter holds no state and the pointer aliases
// below stay as small as a raw pointer.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

// The BIO keeps ownership of the bytes, so they are copied out before the caller frees it.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, at the end because of -1, which is why the extension is still
  // freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

// Yields an empty string, not an exception, when the file cannot be opened.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Identity make_identity(const CertFields& fields) {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  CertPtr cert(X509_new());
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  static long serial = 1000;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  // Both limits are offsets in seconds from now: a valid_from_s of -3600 starts validity an hour
  // ago, and a negative valid_until_s gives an expired certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), fields.valid_from_s);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), fields.valid_until_s);
  // This pointer belongs to the certificate, so the entry is added in place and nothing is freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(fields.common_name.c_str()), -1, -1, 0);
  X509_set_pubkey(cert.get(), key.get());

  KeyPtr issuer_key;
  CertPtr issuer_cert;
  if (fields.issuer != nullptr) {
    BioPtr kb(BIO_new_mem_buf(fields.issuer->key_pem.data(), static_cast<int>(fields.issuer->key_pem.size())));
    issuer_key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    BioPtr cb(BIO_new_mem_buf(fields.issuer->cert_pem.data(), static_cast<int>(fields.issuer->cert_pem.size())));
    issuer_cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    check(issuer_key && issuer_cert, "issuer");
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert.get()));
  } else {
    // Without an issuer the certificate is self-signed: its own name, and below its own key, take
    // the issuer's role.
    X509_set_issuer_name(cert.get(), name);
  }
  X509* signer = issuer_cert ? issuer_cert.get() : cert.get();
  add_extension(cert.get(), signer, NID_basic_constraints, fields.ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (fields.ca) add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  std::string san;
  for (const auto& d : fields.dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : fields.ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) add_extension(cert.get(), signer, NID_subject_alt_name, san);
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's length, or 0 on failure.
  check(X509_sign(cert.get(), issuer_key ? issuer_key.get() : key.get(), EVP_sha256()) > 0, "sign");

  Identity id;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  id.cert_pem = bio_text(cert_bio.get());
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  id.key_pem = bio_text(key_bio.get());
  // A null pointer makes i2d_X509 allocate the output itself, hence the OPENSSL_free once it is
  // copied.
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  id.der.assign(der, der + n);
  OPENSSL_free(der);
  // Leaf first, then the issuer's own chain: a leaf under an intermediate under a root carries
  // three certificates in that order.
  id.chain_pem = id.cert_pem + (fields.issuer != nullptr ? fields.issuer->chain_pem : "");
  return id;
}

Identity dev_identity() {
  Identity id;
  id.cert_pem = read_file(CINDRAL_SOURCE_DIR "/test-support/certs/dev-cert.pem");
  id.key_pem = read_file(CINDRAL_SOURCE_DIR "/test-support/certs/dev-key.pem");
  id.der = tls_relay::parse_pem(id.cert_pem).value();
  id.chain_pem = id.cert_pem;
  return id;
}

struct TlsServer::State {
  State(net::io_context& io, const Identity& identity, Behaviour b)
      : context(net::ssl::context::tls_server), acceptor(io), behaviour(b), idle(io), reading(io) {
    context.use_certificate_chain(net::buffer(identity.chain_pem));
    context.use_private_key(net::buffer(identity.key_pem), net::ssl::context::pem);
    // At the maximum time neither timer fires by itself; a wait ends only through cancel() or a
    // new expiry.
    idle.expires_at(std::chrono::steady_clock::time_point::max());
    reading.expires_at(std::chrono::steady_clock::time_point::max());
  }
  net::ssl::context context;
  tcp::acceptor acceptor;
  Behaviour behaviour;
  // Empty until a client has been accepted, so close() has to test it.
  std::optional<net::ssl::stream<tcp::socket>> stream;
  net::steady_timer idle;     // what a server that stops reading waits on
  net::steady_timer reading;  // expired once a flooding server may read
  bool handshake_done = false;
  std::size_t received = 0;
  std::string kept;
  bool reading_ended = false;
  bool saw_close_notify = false;
};

namespace {

// Counts decrypted bytes until a read or write fails, the client's orderly end included. An echo
// is written in full before the next read, so the buffer is never overwritten while in use. The
// shared_ptr parameter keeps the State alive while the coroutine is suspended.
net::awaitable<void> read_all(std::shared_ptr<TlsServer::State> s, bool echo) {
  std::vector<char> buffer(65536);
  for (;;) {
    auto [ec, n] = co_await s->stream->async_read_some(net::buffer(buffer), use_tuple);
    if (ec) co_return;
    s->received += n;
    if (echo) {
      auto [wec, w] = co_await net::async_write(*s->stream, net::buffer(buffer.data(), n), use_tuple);
      if (wec) co_return;
    }
  }
}

// Sends until a write fails. When the client stops reading, the write stays suspended, and closing
// the stream is what ends it.
net::awaitable<void> flood(std::shared_ptr<TlsServer::State> s) {
  const std::vector<char> chunk(65536, 's');
  for (;;) {
    auto [ec, n] = co_await net::async_write(*s->stream, net::buffer(chunk), use_tuple);
    if (ec) co_return;
  }
}

// Reads once told to, keeping everything, until the client ends; asio reports a close_notify as end of file.
net::awaitable<void> read_when_told(std::shared_ptr<TlsServer::State> s) {
  // The result is ignored on purpose: start_reading() moves the expiry, which completes a pending
  // wait as aborted, and that must open the gate too. After close() the stream is already shut, so
  // the first read fails at once.
  co_await s->reading.async_wait(use_tuple);
  std::vector<char> buffer(65536);
  for (;;) {
    auto [ec, n] = co_await s->stream->async_read_some(net::buffer(buffer), use_tuple);
    s->kept.append(buffer.data(), n);
    s->received += n;
    if (ec) {
      s->reading_ended = true;
      // A connection dropped without close_notify gives a different error, so the flag stays
      // false.
      s->saw_close_notify = ec == net::error::eof;
      co_return;
    }
  }
}

// A server that is done closes its connection.
void close_stream(TlsServer::State& s) {
  boost::system::error_code ignored;
  // Closes the socket beneath TLS, so no close_notify is sent; it also fails a write that flood()
  // still has pending.
  s.stream->lowest_layer().close(ignored);
}

net::awaitable<void> serve(std::shared_ptr<TlsServer::State> s) {
  tcp::socket socket(s->acceptor.get_executor());
  auto [accept_error] = co_await s->acceptor.async_accept(socket, use_tuple);
  if (accept_error) co_return;
  s->stream.emplace(std::move(socket), s->context);
  // The TCP connection stays open but the client's handshake gets no answer until close() cancels
  // the wait.
  if (s->behaviour == Behaviour::NoHandshake) {
    co_await s->idle.async_wait(use_tuple);
    co_return;
  }
  auto [handshake_error] = co_await s->stream->async_handshake(net::ssl::stream_base::server, use_tuple);
  if (handshake_error) co_return;
  s->handshake_done = true;
  switch (s->behaviour) {
    case Behaviour::Echo:
      co_await read_all(s, true);
      close_stream(*s);
      break;
    case Behaviour::Silent:
      co_await read_all(s, false);
      close_stream(*s);
      break;
    case Behaviour::ReplyThenStopReading:
      co_await net::async_write(*s->stream, net::buffer(kReply), use_tuple);
      // Holding the connection open without reading lets the client's data pile up in the socket
      // buffers until its writes stall.
      co_await s->idle.async_wait(use_tuple);
      break;
    case Behaviour::ReplyThenClose:
      co_await net::async_write(*s->stream, net::buffer(kReply), use_tuple);
      // Sends close_notify and waits for the client's; the socket itself stays open until close().
      co_await s->stream->async_shutdown(use_tuple);
      break;
    case Behaviour::FloodReadingWhenTold:
      // Flooding runs as its own coroutine so that blocked writes cannot hold up the reading side.
      net::co_spawn(s->acceptor.get_executor(), flood(s), net::detached);
      co_await read_when_told(s);
      close_stream(*s);
      break;
    case Behaviour::NoHandshake: break;
  }
}

}  // namespace

TlsServer::TlsServer(net::io_context& io, const Identity& identity, Behaviour behaviour, int receive_buffer,
                     bool tls12_only)
    : s_(std::make_shared<State>(io, identity, behaviour)) {
  if (tls12_only) SSL_CTX_set_max_proto_version(s_->context.native_handle(), TLS1_2_VERSION);
  // Port 0 lets the system choose a free port, which port() then reports.
  const tcp::endpoint loopback(net::ip::make_address_v4("127.0.0.1"), 0);
  s_->acceptor.open(loopback.protocol());
  // Set before listening because accepted sockets inherit the size; a value of 0 or less keeps the
  // system default.
  if (receive_buffer > 0) s_->acceptor.set_option(net::socket_base::receive_buffer_size(receive_buffer));
  s_->acceptor.bind(loopback);
  // Listening starts in the constructor, so a client can connect before serve() has first run.
  s_->acceptor.listen();
  net::co_spawn(io, serve(s_), net::detached);
}

TlsServer::~TlsServer() { close(); }

// Call this before close(): a closed acceptor has no local endpoint and the call throws.
std::uint16_t TlsServer::port() const { return s_->acceptor.local_endpoint().port(); }
bool TlsServer::handshake_done() const { return s_->handshake_done; }
std::size_t TlsServer::received() const { return s_->received; }
const std::string& TlsServer::kept() const { return s_->kept; }
bool TlsServer::reading_ended() const { return s_->reading_ended; }
bool TlsServer::saw_close_notify() const { return s_->saw_close_notify; }
// Past its expiry, the gate lets through the wait in progress and any later one.
void TlsServer::start_reading() { s_->reading.expires_at(std::chrono::steady_clock::time_point{}); }

// May be repeated, as the destructor does after an explicit call. The stream object is closed but
// not destroyed, since suspended coroutines still refer to it; they finish when the io_context
// next runs.
void TlsServer::close() {
  boost::system::error_code ignored;
  s_->acceptor.close(ignored);
  if (s_->stream) s_->stream->lowest_layer().close(ignored);
  s_->idle.cancel();
  s_->reading.cancel();
}

// Holds body by value for the whole run, because a lambda coroutine reaches its captures through
// the closure object.
void run_with(std::function<net::awaitable<void>(net::io_context&)> body, std::chrono::milliseconds cap) {
  net::io_context io;
  bool done = false;
  std::exception_ptr error;
  net::co_spawn(io, body(io), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  // Returns early once no work is left, or at the cap. A finished body with a server still waiting
  // therefore passes the first assertion and fails the second.
  io.run_for(cap);
  ASSERT_TRUE(done) << "the test coroutine did not finish within " << cap.count() << " ms";
  ASSERT_TRUE(io.stopped()) << "work was left running after the test coroutine";
  // Reached only when both assertions hold, as a failed ASSERT_TRUE returns from this function.
  if (error) std::rethrow_exception(error);
}

void run(std::function<net::awaitable<void>()> body, std::chrono::milliseconds cap) {
  run_with([body = std::move(body)](net::io_context&) { return body(); }, cap);
}

net::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  net::steady_timer timer(co_await net::this_coro::executor, d);
  // A cancelled wait simply ends the sleep early, without an exception.
  co_await timer.async_wait(use_tuple);
}

}  // namespace relay_test
