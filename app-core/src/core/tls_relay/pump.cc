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
#include "core/tls_relay/tls.h"

namespace tls_relay {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// Bounds one operation at a time without re-arming a timer per operation: the timer wakes at the earliest
// due time it was armed for and, if the operation it watched has finished, re-arms for the one in flight.
// Due times passed to `arm` must not decrease. On expiry the bound operation is cancelled (terminal).
class Deadline {
 public:
  explicit Deadline(const net::any_io_executor& executor) : s_(std::make_shared<State>(executor)) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    s_->due.reset();
    s_->timer.cancel();
  }

  // The slot to bind the operation that must finish by `due` to.
  net::cancellation_slot arm(Clock::time_point due) {
    s_->due = due;
    if (!s_->waiting) watch(s_);
    return s_->signal.slot();
  }
  void disarm() { s_->due.reset(); }
  bool expired() const { return s_->expired; }

 private:
  struct State {
    explicit State(const net::any_io_executor& executor) : timer(executor) {}
    net::steady_timer timer;
    net::cancellation_signal signal;
    std::optional<Clock::time_point> due;
    bool waiting = false;
    bool expired = false;
  };

  static void watch(std::shared_ptr<State> s) {
    s->waiting = true;
    s->timer.expires_at(*s->due);
    s->timer.async_wait([s](boost::system::error_code ec) {
      s->waiting = false;
      if (ec || !s->due) return;
      if (Clock::now() < *s->due) return watch(s);
      s->expired = true;
      s->signal.emit(net::cancellation_type::terminal);
    });
  }

  std::shared_ptr<State> s_;
};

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
  Deadline read_deadline(executor);
  Deadline write_deadline(executor);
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
