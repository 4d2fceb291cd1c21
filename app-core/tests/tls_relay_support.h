// Test support for the relay: certificates made with OpenSSL at test time, scripted TLS servers on 127.0.0.1,
// and a runner that drives a test coroutine on one io_context with a time cap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/tls_relay/pem.h"
#include "test_support/poll.h"

namespace relay_test {

namespace net = boost::asio;
using namespace std::chrono_literals;

/// A certificate and its private key, in PEM, plus the certificate's DER bytes.
struct Identity {
  std::string cert_pem;
  std::string key_pem;
  tls_relay::Der der;
  std::string chain_pem;  // cert_pem followed by its issuers, what a server presents
};

/// What to put in a generated certificate.
struct CertFields {
  std::string common_name = "localhost";
  std::vector<std::string> dns = {"localhost"};
  std::vector<std::string> ips = {"127.0.0.1"};
  long valid_from_s = -3600;  // relative to now
  long valid_until_s = 86400;
  bool ca = false;
  const Identity* issuer = nullptr;  // self-signed when null
};

Identity make_identity(const CertFields& fields);
/// The development certificate and key from test-support/certs.
Identity dev_identity();
std::string read_file(const std::string& path);

/// What a scripted server does after its TLS handshake.
enum class Behaviour {
  Echo,                  // writes back everything it reads
  Silent,                // reads everything, never writes
  ReplyThenStopReading,  // writes one reply, then never reads again
  ReplyThenClose,        // writes one reply, then closes with close_notify
  NoHandshake,           // accepts TCP, never speaks TLS
  FloodReadingWhenTold,  // writes without end; reads nothing until `start_reading`, then all (kept), and closes
};

inline constexpr std::string_view kReply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";

/// A server on 127.0.0.1 (system-chosen port) for one connection. Lives on the test's io_context; `close` (or
/// the destructor) ends it. Counters are read on the same thread.
class TlsServer {
 public:
  /// `receive_buffer` > 0 shrinks the socket's receive buffer; `tls12_only` caps the server at TLS 1.2.
  TlsServer(net::io_context& io, const Identity& identity, Behaviour behaviour, int receive_buffer = 0,
            bool tls12_only = false);
  ~TlsServer();
  std::uint16_t port() const;
  bool handshake_done() const;
  std::size_t received() const;
  /// What a `FloodReadingWhenTold` server read, whether its reading has ended, and whether with the client's
  /// close_notify.
  const std::string& kept() const;
  bool reading_ended() const;
  bool saw_close_notify() const;
  void start_reading();
  void close();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

/// Runs `body` on a fresh io_context until it and everything it left behind finished, at most `cap` of real time
/// (by default the shared patience, which only a hang reaches). Fails the test when the body did not finish or
/// threw.
void run(std::function<net::awaitable<void>()> body, std::chrono::milliseconds cap = test_support::kPatience);
/// As `run`, but hands the io_context to the body (to start servers on it).
void run_with(std::function<net::awaitable<void>(net::io_context&)> body,
              std::chrono::milliseconds cap = test_support::kPatience);

/// Sleeps on the current executor.
net::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace relay_test
