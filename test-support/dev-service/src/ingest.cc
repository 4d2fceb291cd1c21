#include "ingest.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include <iostream>
#include <mutex>
#include <stdexcept>

#include "process.h"
#include "test_support/sockets.h"
#include "core/runtime/use_tuple.h"

namespace devsvc {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;
using runtime::use_tuple;

// How long each step of a connection may take before the connection is given up.
constexpr auto kHandshakeLimit = 10s;
constexpr auto kReceiverStartLimit = 10s;
constexpr int kReceiverTries = 3;             // receivers started for one connection, each on a fresh port
constexpr auto kConnectLimit = 5s;
constexpr auto kLingerLimit = 10s;      // after one direction ended, for the other to end
constexpr auto kReceiverExitLimit = 15s;
constexpr std::size_t kFirstLineLimit = 512;

// The n-th publisher's file: the configured one for the first, "<stem>-<n><extension>" after it.
std::filesystem::path numbered(const std::filesystem::path& output, std::uint64_t n) {
  if (n <= 1) return output;
  auto p = output;
  p.replace_filename(output.stem().string() + "-" + std::to_string(n) + output.extension().string());
  return p;
}

/// A receiver FFmpeg and the port it was told to listen on.
struct Receiver {
  Child child;
  std::uint16_t port = 0;
};

/// One publisher's connection with its receiver side and a watchdog deadline. Shared by the connection's coroutines.
struct Link {
  Link(tcp::socket s, ssl::context& tls)
      : publisher(std::move(s), tls), receiver(publisher.get_executor()),
        deadline(publisher.get_executor(), net::steady_timer::time_point::max()) {}
  ssl::stream<tcp::socket> publisher;
  tcp::socket receiver;
  net::steady_timer deadline;  // when it passes, both sockets are closed
  bool finished = false;
  std::uint64_t bytes_in = 0, bytes_out = 0;
  std::string first_line;  // the publisher's first line, kept up to kFirstLineLimit bytes
  bool first_line_done = false;

  void note(std::string_view chunk) {
    if (first_line_done) return;
    auto eol = chunk.find_first_of("\r\n");
    first_line.append(chunk.substr(0, eol));
    if (eol != std::string_view::npos || first_line.size() >= kFirstLineLimit) {
      first_line.resize(std::min(first_line.size(), kFirstLineLimit));
      first_line_done = true;
    }
  }

  void close() {
    error_code ec;
    publisher.lowest_layer().close(ec);
    receiver.close(ec);
  }
};

net::awaitable<void> watchdog(std::shared_ptr<Link> link) {
  while (!link->finished) {
    co_await link->deadline.async_wait(use_tuple);
    if (!link->finished && link->deadline.expiry() <= net::steady_timer::clock_type::now()) link->close();
  }
}

bool ended_normally(const error_code& ec) {
  return ec == net::error::eof || ec == ssl::error::stream_truncated || ec == net::error::operation_aborted ||
         ec == net::error::bad_descriptor;
}

// Publisher to receiver. At the publisher's end the receiver is told by a half close, and the other direction
// gets a limited time to finish.
net::awaitable<void> pump_in(std::shared_ptr<Link> link, std::string* error) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await link->publisher.async_read_some(net::buffer(buf), use_tuple);
    if (ec) {
      if (!ended_normally(ec) && error->empty()) *error = "publisher: " + ec.message();
      break;
    }
    link->note(std::string_view(buf.data(), n));
    auto [wec, wn] = co_await net::async_write(link->receiver, net::buffer(buf.data(), n), use_tuple);
    if (wec) {
      if (error->empty()) *error = "receiver: " + wec.message();
      break;
    }
    link->bytes_in += wn;
  }
  error_code ignored;
  link->receiver.shutdown(tcp::socket::shutdown_send, ignored);
  link->deadline.expires_after(kLingerLimit);
}

// Receiver to publisher. When the receiver is done the whole connection is.
net::awaitable<void> pump_out(std::shared_ptr<Link> link, std::string* error) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await link->receiver.async_read_some(net::buffer(buf), use_tuple);
    if (ec) {
      if (!ended_normally(ec) && error->empty()) *error = "receiver: " + ec.message();
      break;
    }
    auto [wec, wn] = co_await net::async_write(link->publisher, net::buffer(buf.data(), n), use_tuple);
    if (wec) break;  // the publisher left; its reading side reports why
    link->bytes_out += wn;
  }
  link->close();
}

class IngestServer final : public Ingest, public std::enable_shared_from_this<IngestServer> {
 public:
  IngestServer(net::io_context& ioc, IngestOptions options, Log<IngestRecord>& log)
      : ioc_(ioc), options_(std::move(options)), log_(log), tls_(ssl::context::tls_server), acceptor_(ioc) {
    if (options_.output.empty() == (options_.forward_port == 0))
      throw std::invalid_argument("the ingest needs exactly one of an output file and a forward port");
    tls_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tls_.use_certificate_chain_file(options_.cert.string());
    tls_.use_private_key_file(options_.key.string(), ssl::context::pem);
    tcp::endpoint at(net::ip::address_v4::loopback(), options_.port);
    acceptor_.open(at.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen();
  }

  std::uint16_t port() const override { return acceptor_.local_endpoint().port(); }

  void run() { net::co_spawn(ioc_, accept_loop(shared_from_this()), net::detached); }

 private:
  // Each publisher's receiver is started before the publisher comes: an FFmpeg takes seconds to start on a busy
  // machine, and a publisher waits only so long for the first answer after its handshake. The connection takes
  // the waiting receiver at its accept, and the next one is started at once.
  net::awaitable<void> accept_loop(std::shared_ptr<IngestServer> self) {
    start_next_receiver(1);
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      if (ec == net::error::operation_aborted) co_return;
      if (ec) continue;
      const std::uint64_t number = ++connections_;
      std::optional<Receiver> receiver = take_next_receiver();
      start_next_receiver(number + 1);
      net::co_spawn(ioc_, serve(self, std::move(socket), number, std::move(receiver)), net::detached);
    }
  }

  void start_next_receiver(std::uint64_t number) {
    if (options_.output.empty()) return;
    std::optional<Receiver> started;
    try {
      started = start_receiver(numbered(options_.output, number));
    } catch (const std::exception& e) {
      std::cerr << "dev-service: ingest: could not start a receiver ahead: " << e.what() << "\n";  // started later
    }
    const std::lock_guard lock(next_mutex_);
    next_ = std::move(started);
  }

  std::optional<Receiver> take_next_receiver() {
    const std::lock_guard lock(next_mutex_);
    return std::exchange(next_, std::nullopt);
  }

  bool next_receiver_listening() const override {
    if (options_.output.empty()) return true;
    const std::lock_guard lock(next_mutex_);
    return next_ && test_support::holds_port(next_->child.pid(), test_support::Transport::tcp, next_->port);
  }

  Receiver start_receiver(const std::filesystem::path& output) const {
    const std::uint16_t port = free_port();
    return {Child::spawn(receiver_command(output, port), {.stderr_file = output.string() + ".log"}), port};
  }

  net::awaitable<void> serve([[maybe_unused]] std::shared_ptr<IngestServer> self, tcp::socket socket, std::uint64_t number,
                             std::optional<Receiver> receiver) {
    IngestRecord record;
    record.connection = number;
    record.started = Clock::now();
    auto link = std::make_shared<Link>(std::move(socket), tls_);
    net::co_spawn(ioc_, watchdog(link), net::detached);
    try {
      record.error = co_await relay(link, number, &record, &receiver);
    } catch (const std::exception& e) {
      record.error = e.what();
    }
    link->finished = true;
    link->deadline.cancel();
    link->close();
    record.bytes_in = link->bytes_in;
    record.bytes_out = link->bytes_out;
    record.request = link->first_line;
    if (receiver && !record.receiver_joined) {
      // A receiver the publisher never reached has nothing to write: its exit if it made one, then its handle
      // kills it.
      record.receiver_exit = receiver->child.wait_for(0ms);
      receiver.reset();
    }
    if (receiver) record.receiver_exit = co_await wait_exit(receiver->child, kReceiverExitLimit);
    record.ended = Clock::now();
    if (!record.error.empty()) std::cerr << "dev-service: ingest " << number << ": " << record.error << "\n";
    log_.add(std::move(record));
  }

  // Runs one connection to its end; gives an error text, empty when all went well.
  net::awaitable<std::string> relay(std::shared_ptr<Link> link, std::uint64_t number, IngestRecord* record,
                                    std::optional<Receiver>* receiver) {
    link->deadline.expires_after(kHandshakeLimit);
    auto [hec] = co_await link->publisher.async_handshake(ssl::stream_base::server, use_tuple);
    if (hec) co_return "TLS handshake: " + hec.message();
    record->handshake_done = Clock::now();

    std::uint16_t port = options_.forward_port;
    if (!options_.output.empty()) {
      record->output = numbered(options_.output, number);
      // The receiver's port was free a moment before it started, but another program may bind it before the
      // receiver does; the receiver then exits at once, and is started again on another port.
      std::string started;
      for (int tries = 0; tries < kReceiverTries; ++tries) {
        link->deadline.expires_after(kReceiverStartLimit);
        if (!*receiver) *receiver = start_receiver(record->output);
        port = (*receiver)->port;
        started = co_await wait_listening((*receiver)->child, port, kReceiverStartLimit);
        if (started.empty() || !(*receiver)->child.wait_for(0ms)) break;
        receiver->reset();
      }
      if (!started.empty()) co_return started;
    }

    link->deadline.expires_after(kConnectLimit);
    const tcp::endpoint listening(net::ip::address_v4::loopback(), port);
    auto [cec] = co_await link->receiver.async_connect(listening, use_tuple);
    if (cec) co_return "connect to receiver: " + cec.message();
    link->receiver.set_option(tcp::no_delay(true));
    record->receiver_joined = Clock::now();

    link->deadline.expires_at(net::steady_timer::time_point::max());
    std::string in_error, out_error;
    co_await (pump_in(link, &in_error) && pump_out(link, &out_error));
    co_return in_error.empty() ? out_error : in_error;
  }

  std::vector<std::string> receiver_command(const std::filesystem::path& output, std::uint16_t port) const {
    // The first video packet over RTSP has no presentation time, which Matroska refuses: take its decoding time.
    return {options_.ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "warning", "-rtsp_flags", "listen",
            "-i", "rtsp://127.0.0.1:" + std::to_string(port) + "/live", "-c", "copy",
            "-bsf:v", "setts=pts=if(eq(PTS\\,NOPTS)\\,DTS\\,PTS)", "-f", "matroska", "-y", output.string()};
  }

  // Asks /proc rather than connecting: FFmpeg's RTSP listen mode accepts exactly one connection, and a probe would
  // use it up.
  net::awaitable<std::string> wait_listening(Child& child, std::uint16_t port, Clock::duration limit) {
    net::steady_timer tick(ioc_);
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      if (test_support::holds_port(child.pid(), test_support::Transport::tcp, port)) co_return std::string();
      if (auto status = child.wait_for(0ms)) co_return "receiver exited with " + std::to_string(*status);
      tick.expires_after(20ms);
      co_await tick.async_wait(use_tuple);
    }
    co_return "receiver did not listen";
  }

  net::awaitable<std::optional<int>> wait_exit(Child& child, Clock::duration limit) {
    net::steady_timer tick(ioc_);
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      if (auto status = child.wait_for(0ms)) co_return status;
      tick.expires_after(20ms);
      co_await tick.async_wait(use_tuple);
    }
    co_return std::nullopt;  // the Child's destructor kills it
  }

  net::io_context& ioc_;
  IngestOptions options_;
  Log<IngestRecord>& log_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  std::uint64_t connections_ = 0;
  mutable std::mutex next_mutex_;   // guards next_: read from other threads by next_receiver_listening
  std::optional<Receiver> next_;    // the receiver of the next publisher, started ahead (output mode)
};

}  // namespace

std::shared_ptr<Ingest> Ingest::start(net::io_context& ioc, IngestOptions options, Log<IngestRecord>& log) {
  auto ingest = std::make_shared<IngestServer>(ioc, std::move(options), log);
  ingest->run();
  return ingest;
}

}  // namespace devsvc
