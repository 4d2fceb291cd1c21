#include "core/runtime/use_tuple.h"
#include "core/tls_relay/pump.h"

#include <algorithm>
#include <memory>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/runtime/continuation.h"
#include "core/tls_relay/deadline.h"
#include "core/tls_relay/tls.h"

namespace tls_relay {

namespace {

using Clock = OperationDeadline::Clock;
using runtime::use_tuple;

// A plain socket is read at once after a read that filled the buffer (more is probably waiting: in bulk transfers
// this spares a round through the scheduler per read). After a short read the socket is probably empty, so the
// next read goes through asio, which then waits for the socket to become readable without trying a read that
// finds nothing. A TLS stream always reads through its engine.
class Reading {
 public:
  template <class Reader>
  net::awaitable<std::tuple<boost::system::error_code, std::size_t>> some(Reader& reader, net::mutable_buffer to) {
    if constexpr (std::is_same_v<Reader, net::ip::tcp::socket>) {
      if (full_) {
        boost::system::error_code ec;
        const std::size_t n = reader.read_some(to, ec);
        if (ec != net::error::would_block) {
          full_ = !ec && n == to.size();
          co_return std::tuple{ec, n};
        }
      }
    }
    auto [ec, n] = co_await reader.async_read_some(to, runtime::as_continuation(use_tuple));
    full_ = !ec && n == to.size();
    co_return std::tuple{ec, n};
  }

 private:
  bool full_ = false;  // the last read filled the buffer
};

template <class Reader>
bool end_of_stream(const boost::system::error_code& ec) {
  // A TLS peer that closes TCP without close_notify has still closed its side.
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) return true;
  // The plain side is FFmpeg's loopback connection. FFmpeg sends its last request without reading the answer and
  // closes; with unread bytes the system resets the connection instead of ending it, yet FFmpeg has closed.
  return std::is_same_v<Reader, net::ip::tcp::socket> && ec == net::error::connection_reset;
}

}  // namespace

// The copy loop: read, then write it all under the write limit. Three things keep it cheap per record, each in
// one place: `Reading` (a plain socket read at once while data keeps coming), the continuation token on the write
// (a write that completes at once goes on on this thread), and one `OperationDeadline` per direction (a due time
// per record, not a timer).
template <class Reader, class Writer>
net::awaitable<util::Result<util::Unit, IoError>> pump(Reader& reader, Writer& writer, RelayMeter* meter,
                                                       std::optional<Duration> first_read, Duration write_timeout) {
  auto executor = co_await net::this_coro::executor;
  if constexpr (std::is_same_v<Reader, net::ip::tcp::socket>) {
    boost::system::error_code ec;
    reader.non_blocking(true, ec);
    if (ec) co_return util::Err{IoError::from(ec)};
  }
  std::vector<char> buffer(kPumpBuffer);
  Reading reading;
  OperationDeadline read_deadline(executor);
  OperationDeadline write_deadline(executor);
  for (bool first = true;; first = false) {
    boost::system::error_code ec;
    std::size_t n = 0;
    if (first && first_read) {
      auto slot = read_deadline.arm(Clock::now() + *first_read);
      std::tie(ec, n) =
          co_await reader.async_read_some(net::buffer(buffer), net::bind_cancellation_slot(slot, use_tuple));
      read_deadline.disarm();
      if (ec && read_deadline.expired()) co_return util::Err{timed_out("the server did not answer")};
    } else {
      std::tie(ec, n) = co_await reading.some(reader, net::buffer(buffer));
    }
    if (end_of_stream<Reader>(ec)) co_return util::Unit{};
    if (ec) co_return util::Err{IoError::from(ec)};

    const auto start = meter != nullptr ? meter->now() : Clock::now();
    if (meter != nullptr) meter->begin();
    auto slot = write_deadline.arm(Clock::now() + write_timeout);
    // A write that completes at once continues this pump on its own worker rather than waking another per record.
    auto [write_error, written] =
        co_await net::async_write(writer, net::buffer(buffer.data(), n),
                                  net::bind_cancellation_slot(slot, runtime::as_continuation(use_tuple)));
    write_deadline.disarm();
    const bool complete = !write_error && written == n;
    if (meter != nullptr) meter->end(start, complete ? n : 0);
    if (write_error && write_deadline.expired()) co_return util::Err{timed_out("the other side stopped reading")};
    if (write_error) co_return util::Err{IoError::from(write_error)};
    if (!complete) co_return util::Err{IoError{IoKind::WriteZero, "failed to write whole buffer", {}}};
  }
}

using Tcp = net::ip::tcp::socket;
template net::awaitable<util::Result<util::Unit, IoError>> pump<Tcp, TlsStream>(Tcp&, TlsStream&, RelayMeter*,
                                                                               std::optional<Duration>, Duration);
template net::awaitable<util::Result<util::Unit, IoError>> pump<TlsStream, Tcp>(TlsStream&, Tcp&, RelayMeter*,
                                                                               std::optional<Duration>, Duration);
template net::awaitable<util::Result<util::Unit, IoError>> pump<Tcp, Tcp>(Tcp&, Tcp&, RelayMeter*,
                                                                         std::optional<Duration>, Duration);

}  // namespace tls_relay
