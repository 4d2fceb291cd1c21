// The relay end to end against scripted TLS servers on 127.0.0.1, with a plain TCP client in FFmpeg's place.
#include <future>
#include <random>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "lookup_support.h"
#include "test_support/bounded_thread.h"
#include "test_support/poll.h"
#include "core/runtime/clock.h"
#include "core/runtime/use_tuple.h"
#include "core/tls_relay/relay.h"
#include "core/util/dispatch.h"
#include "tls_relay_support.h"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using net::ip::tcp;
using relay_test::Behaviour;
using relay_test::Identity;
using relay_test::TlsServer;
using tls_relay::Outcome;
using tls_relay::Relay;
using tls_relay::RelayMeter;
using tls_relay::Side;
using runtime::use_tuple;

const std::string kRequest = "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n";

std::string describe(const Outcome& o) {
  return std::visit(util::overloaded{
                        [](Side side) -> std::string { return side == Side::Local ? "Side::Local" : "Side::Server"; },
                        [](const tls_relay::RelayError& error) { return tls_relay::describe(error); },
                    },
                    o);
}

void expect_io(const Outcome& o, tls_relay::IoKind kind, const std::string& text) {
  const auto* error = std::get_if<tls_relay::RelayError>(&o);
  ASSERT_TRUE(error != nullptr && !error->is_mismatch()) << describe(o);
  EXPECT_EQ(error->io.kind, kind) << describe(o);
  EXPECT_EQ(error->io.text, text);
}

// A started relay. It keeps the product's time-outs unless the test is about one of them: a shortened limit
// would end a relay that a busy machine only slows down.
net::awaitable<Relay> start(std::shared_ptr<RelayMeter> meter, std::uint16_t server_port, tls_relay::Der pin,
                            tls_relay::Timeouts timeouts = {}, std::string host = "127.0.0.1") {
  auto started = co_await tls_relay::start_metered(std::move(meter), std::move(host), server_port, std::move(pin),
                                                   timeouts);
  if (!started.ok()) throw std::runtime_error(started.error().text);
  co_return std::move(started).value();
}

// Connects to the relay as FFmpeg would.
net::awaitable<tcp::socket> connect_local(std::uint16_t port) {
  tcp::socket socket(co_await net::this_coro::executor);
  const tcp::endpoint relay(net::ip::make_address_v4("127.0.0.1"), port);
  co_await socket.async_connect(relay, net::use_awaitable);
  co_return socket;
}

// Reads until the peer closes; gives what arrived.
net::awaitable<std::string> read_to_end(tcp::socket& socket) {
  std::string got;
  char buffer[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(buffer), use_tuple);
    got.append(buffer, n);
    if (ec) co_return got;
  }
}

// Waits until `ready` holds, checking every 10 ms, within a generous limit of real time.
net::awaitable<bool> eventually(std::function<bool()> ready) {
  const auto give_up = std::chrono::steady_clock::now() + test_support::kPatience;
  while (!ready() && std::chrono::steady_clock::now() < give_up) co_await relay_test::sleep_for(10ms);
  co_return ready();
}

class RelayCertificates : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dev = relay_test::dev_identity();
    expired = relay_test::make_identity(
        {.common_name = "expired.example", .dns = {"expired.example"}, .ips = {}, .valid_from_s = -86400 * 30,
         .valid_until_s = -86400});
    elsewhere =
        relay_test::make_identity({.common_name = "elsewhere.example", .dns = {"elsewhere.example"}, .ips = {}});
    stranger = relay_test::make_identity({});  // self-signed, named for 127.0.0.1
    ca = relay_test::make_identity({.common_name = "Test Authority", .dns = {}, .ips = {}, .ca = true});
    ca_signed = relay_test::make_identity({.issuer = &ca});  // correctly named and signed by `ca`
  }
  static inline Identity dev, expired, elsewhere, stranger, ca, ca_signed;
};

struct CertCase {
  const char* name;
  const Identity* pinned;
  const Identity* presented;
  bool accepted;
  bool tls12 = false;
};

TEST_F(RelayCertificates, OnlyThePinnedEndEntityCertificateIsAccepted) {
  const CertCase cases[] = {
      {"the pinned certificate", &dev, &dev, true},
      {"pinned and expired", &expired, &expired, true},
      {"pinned with another name", &elsewhere, &elsewhere, true},
      {"another self-signed certificate", &dev, &stranger, false},
      {"CA-signed and correctly named", &dev, &ca_signed, false},
      {"chain holding the pinned authority", &ca, &ca_signed, false},
      {"the pinned certificate over TLS 1.2", &dev, &dev, true, true},
      {"another certificate over TLS 1.2", &dev, &stranger, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_test::run_with([&](net::io_context& io) -> net::awaitable<void> {
      TlsServer server(io, *c.presented, Behaviour::Echo, 0, c.tls12);
      auto meter = std::make_shared<RelayMeter>();
      auto relay = co_await start(meter, server.port(), c.pinned->der);
      auto local = co_await connect_local(relay.port());
      // FFmpeg speaks at once; nothing may reach the server before the pin is verified.
      co_await net::async_write(local, net::buffer(kRequest), net::use_awaitable);
      if (c.accepted) {
        std::string echoed(kRequest.size(), '\0');
        co_await net::async_read(local, net::buffer(echoed), net::use_awaitable);
        EXPECT_EQ(echoed, kRequest);
        local.shutdown(tcp::socket::shutdown_send);
        const auto outcome = co_await relay.outcome();
        EXPECT_EQ(describe(outcome), "Side::Local");
        EXPECT_EQ(meter->sample().bytes, kRequest.size());
        EXPECT_EQ(server.received(), kRequest.size());
      } else {
        const auto outcome = co_await relay.outcome();
        EXPECT_EQ(describe(outcome), "Mismatch");
        EXPECT_EQ(co_await read_to_end(local), "");  // the local connection is closed
        EXPECT_FALSE(server.handshake_done());
        EXPECT_EQ(server.received(), 0u);
        EXPECT_EQ(meter->sample().bytes, 0u);
      }
    });
  }
}

TEST(Relay, ServerThatNeverAnswersTimesOut) {
  relay_test::run_with([&](net::io_context& io) -> net::awaitable<void> {
    TlsServer server(io, relay_test::dev_identity(), Behaviour::Silent);
    auto meter = std::make_shared<RelayMeter>();
    const tls_relay::Timeouts timeouts{
        .connect = test_support::kPatience, .first_answer = 200ms, .write = test_support::kPatience};
    auto relay = co_await start(meter, server.port(), relay_test::dev_identity().der, timeouts);
    auto local = co_await connect_local(relay.port());
    co_await net::async_write(local, net::buffer(kRequest), net::use_awaitable);
    expect_io(co_await relay.outcome(), tls_relay::IoKind::TimedOut, "the server did not answer");
    EXPECT_EQ(server.received(), kRequest.size());
    EXPECT_EQ(meter->sample().bytes, kRequest.size());
  });
}

TEST(Relay, ServerThatStopsReadingTimesOutWhileBusyTimeGrows) {
  relay_test::run_with([&](net::io_context& io) -> net::awaitable<void> {
    TlsServer server(io, relay_test::dev_identity(), Behaviour::ReplyThenStopReading, 4096);
    auto meter = std::make_shared<RelayMeter>();
    const auto write_timeout = 400ms;
    const tls_relay::Timeouts timeouts{
        .connect = test_support::kPatience, .first_answer = test_support::kPatience, .write = write_timeout};
    auto relay = co_await start(meter, server.port(), relay_test::dev_identity().der, timeouts);
    auto local = co_await connect_local(relay.port());
    std::string reply(relay_test::kReply.size(), '\0');
    co_await net::async_write(local, net::buffer(kRequest), net::use_awaitable);
    co_await net::async_read(local, net::buffer(reply), net::use_awaitable);
    EXPECT_EQ(reply, relay_test::kReply);

    // FFmpeg keeps publishing until the relay gives up and closes its connection.
    net::co_spawn(io, [&local]() -> net::awaitable<void> {
      std::vector<char> chunk(65536, 'v');
      for (int i = 0; i < 100000; ++i) {
        auto [ec, n] = co_await net::async_write(local, net::buffer(chunk), use_tuple);
        if (ec) co_return;
      }
    }, net::detached);

    std::vector<RelayMeter::Sample> samples;
    std::optional<Outcome> outcome;
    for (const auto give_up = std::chrono::steady_clock::now() + test_support::kPatience;
         !outcome && std::chrono::steady_clock::now() < give_up;) {
      samples.push_back(meter->sample());
      outcome = co_await relay.outcome_within(50ms);
    }
    if (!outcome) {
      ADD_FAILURE() << "the relay did not end";
      co_return;
    }
    expect_io(*outcome, tls_relay::IoKind::TimedOut, "the other side stopped reading");
    // While the stalled write hung, the busy time grew with the bytes standing still.
    bool grew_while_stalled = false;
    for (std::size_t i = 1; i < samples.size(); ++i)
      grew_while_stalled |= samples[i].bytes == samples[i - 1].bytes && samples[i].bytes > 0 &&
                            samples[i].busy_ns >= samples[i - 1].busy_ns + 30'000'000;
    EXPECT_TRUE(grew_while_stalled);
    EXPECT_GE(meter->sample().busy_ns, std::chrono::nanoseconds(write_timeout).count());
  });
}

TEST(Relay, SecondLocalConnectionIsRefused) {
  relay_test::run_with([&](net::io_context& io) -> net::awaitable<void> {
    TlsServer server(io, relay_test::dev_identity(), Behaviour::Echo);
    auto relay = co_await start(std::make_shared<RelayMeter>(), server.port(), relay_test::dev_identity().der);
    auto first = co_await connect_local(relay.port());
    const auto shaken = [&] { return server.handshake_done(); };
    EXPECT_TRUE(co_await eventually(shaken));
    tcp::socket second(io);
    const tcp::endpoint listener(net::ip::make_address_v4("127.0.0.1"), relay.port());
    auto [ec] = co_await second.async_connect(listener, use_tuple);
    EXPECT_EQ(ec, net::error::connection_refused);
    first.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(describe(co_await relay.outcome()), "Side::Local");
  });
}

TEST(Relay, ServerClosingFirstEndsOnServerSide) {
  relay_test::run_with([&](net::io_context& io) -> net::awaitable<void> {
    TlsServer server(io, relay_test::dev_identity(), Behaviour::ReplyThenClose);
    auto relay = co_await start(std::make_shared<RelayMeter>(), server.port(), relay_test::dev_identity().der);
    auto local = co_await connect_local(relay.port());
    co_await net::async_write(local, net::buffer(kRequest), net::use_awaitable);
    EXPECT_EQ(co_await read_to_end(local), relay_test::kReply);
    EXPECT_EQ(describe(co_await relay.outcome()), "Side::Server");
  });
}

// FFmpeg sends its last request (TEARDOWN) without reading the answer and closes: with the answer still unread
// the system resets the connection instead of ending it, which is FFmpeg's close all the same.
TEST(Relay, FfmpegClosingWithAnAnswerUnreadEndsOnLocalSide) {
  relay_test::run_with([&](net::io_context& io) -> net::awaitable<void> {
    TlsServer server(io, relay_test::dev_identity(), Behaviour::Echo);
    auto relay = co_await start(std::make_shared<RelayMeter>(), server.port(), relay_test::dev_identity().der);
    auto local = co_await connect_local(relay.port());
    co_await net::async_write(local, net::buffer(kRequest), net::use_awaitable);
    const auto arrived = [&] { return local.available() >= kRequest.size(); };
    EXPECT_TRUE(co_await eventually(arrived));
    local.close();
    EXPECT_EQ(describe(co_await relay.outcome()), "Side::Local");
  });
}

// Waits until the relay has stopped copying: it waits on its close limit (`clock`), or it has ended.
net::awaitable<void> until_copying_ended(Relay& relay, runtime::ManualClock& clock) {
  const auto give_up = std::chrono::steady_clock::now() + test_support::kPatience;
  while (clock.sleepers() == 0 && std::chrono::steady_clock::now() < give_up) {
    if (co_await relay.outcome_within(10ms)) co_return;
  }
}

// FFmpeg's last request (TEARDOWN) waits in the relay's send queue behind a server that is slow to read, while the
// server's own bytes lie unread at the relay. FFmpeg then closes: the relay must not reset the connection (which
// would drop its send queue) but end the TLS session and its sending side, and let the server read to the end.
TEST(Relay, FfmpegsLastBytesReachABusyServerFollowedByCloseNotify) {
  runtime::ManualClock clock;
  relay_test::run_with([&](net::io_context& io) -> net::awaitable<void> {
    TlsServer server(io, relay_test::dev_identity(), Behaviour::FloodReadingWhenTold, 4096);
    const tls_relay::Timeouts timeouts{.close = 10s, .close_clock = &clock};
    auto relay =
        co_await start(std::make_shared<RelayMeter>(), server.port(), relay_test::dev_identity().der, timeouts);
    auto local = co_await connect_local(relay.port());
    // A little more than the server's receive buffer takes, so that the end stays queued at the relay (and not so
    // much that the relay's own send buffer could not take the rest).
    const std::string filler(6000, 'f');
    const std::string teardown = "TEARDOWN rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 9\r\n\r\n";
    co_await net::async_write(local, net::buffer(filler + teardown), net::use_awaitable);
    local.shutdown(tcp::socket::shutdown_send);
    co_await until_copying_ended(relay, clock);
    server.start_reading();
    const auto outcome = co_await relay.outcome_within(test_support::kPatience);
    EXPECT_TRUE(outcome.has_value()) << "the relay did not end once the server had closed";
    if (outcome) {
      EXPECT_EQ(describe(*outcome), "Side::Local");
    }
    const auto read_to_end = [&] { return server.reading_ended(); };
    EXPECT_TRUE(co_await eventually(read_to_end));
    EXPECT_EQ(server.kept().size(), filler.size() + teardown.size());
    EXPECT_TRUE(server.kept() == filler + teardown) << "FFmpeg's last bytes did not arrive";
    EXPECT_TRUE(server.saw_close_notify());
  });
}

// A server that neither reads nor closes cannot hold the relay's end past the close limit, nor past an abort;
// either way the outcome stays the copying's.
TEST(Relay, AServerThatNeverClosesHoldsTheEndOnlyUntilTheCloseLimitOrAnAbort) {
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "aborted while closing" : "the close limit passes");
    runtime::ManualClock clock;
    relay_test::run_with([&](net::io_context& io) -> net::awaitable<void> {
      TlsServer server(io, relay_test::dev_identity(), Behaviour::ReplyThenStopReading);
      const tls_relay::Timeouts timeouts{.close = 500ms, .close_clock = &clock};
      auto relay =
          co_await start(std::make_shared<RelayMeter>(), server.port(), relay_test::dev_identity().der, timeouts);
      auto local = co_await connect_local(relay.port());
      std::string reply(relay_test::kReply.size(), '\0');
      co_await net::async_write(local, net::buffer(kRequest), net::use_awaitable);
      co_await net::async_read(local, net::buffer(reply), net::use_awaitable);
      local.shutdown(tcp::socket::shutdown_send);
      const auto asleep = [&] { return clock.sleepers() == 1; };
      EXPECT_TRUE(co_await eventually(asleep)) << "the close limit is running";
      clock.advance(500ms - 1ns);
      EXPECT_FALSE((co_await relay.outcome_within(0ms)).has_value());
      if (abort) {
        relay.abort();
      } else {
        clock.advance(1ns);
      }
      // The server never closes, so a relay that waited for it would not end within the patience.
      const auto outcome = co_await relay.outcome_within(test_support::kPatience);
      EXPECT_TRUE(outcome.has_value()) << "the relay waited for the server";
      if (outcome) {
        EXPECT_EQ(describe(*outcome), "Side::Local");
      }
      EXPECT_EQ(co_await read_to_end(local), "") << "FFmpeg's connection is closed with the relay";
    });
  }
}

TEST(Relay, ByteCountsEqualTheBytesSent) {
  relay_test::run_with([&](net::io_context& io) -> net::awaitable<void> {
    TlsServer server(io, relay_test::dev_identity(), Behaviour::Echo);
    auto meter = std::make_shared<RelayMeter>();
    auto relay = co_await start(meter, server.port(), relay_test::dev_identity().der);
    auto local = co_await connect_local(relay.port());
    std::string payload(3 * 1024 * 1024 + 17, '\0');
    std::mt19937 random(7);
    for (auto& c : payload) c = static_cast<char>(random());
    net::co_spawn(io, net::async_write(local, net::buffer(payload), net::use_awaitable), net::detached);
    std::string echoed(payload.size(), '\0');
    co_await net::async_read(local, net::buffer(echoed), net::use_awaitable);
    EXPECT_TRUE(echoed == payload);
    // FFmpeg closing its side ends the relay at once, so it closes only after everything came back.
    local.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(describe(co_await relay.outcome()), "Side::Local");
    EXPECT_EQ(meter->sample().bytes, payload.size());
    EXPECT_EQ(server.received(), payload.size());
  });
}

TEST(Relay, EachPieceComesBackWithoutWaitingForMore) {
  // Short reads leave the socket empty and full ones leave more waiting: either way a piece is carried as soon
  // as it arrives, with nothing held back for the next one.
  relay_test::run_with([&](net::io_context& io) -> net::awaitable<void> {
    TlsServer server(io, relay_test::dev_identity(), Behaviour::Echo);
    auto relay = co_await start(std::make_shared<RelayMeter>(), server.port(), relay_test::dev_identity().der);
    auto local = co_await connect_local(relay.port());
    std::size_t total = 0;
    for (const std::size_t size : {1u, 100u, 16384u, 16385u, 1u, 3u * 16384u, 7u, 16383u, 2u}) {
      const std::string piece(size, static_cast<char>('a' + total % 26));
      co_await net::async_write(local, net::buffer(piece), net::use_awaitable);
      std::string echoed(size, '\0');
      co_await net::async_read(local, net::buffer(echoed), net::use_awaitable);
      EXPECT_TRUE(echoed == piece) << "a piece of " << size << " bytes";
      total += size;
    }
    local.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(describe(co_await relay.outcome()), "Side::Local");
    EXPECT_EQ(server.received(), total);
  });
}

TEST(Relay, ServerWithoutTlsFailsTheHandshakeTimeOut) {
  relay_test::run_with([&](net::io_context& io) -> net::awaitable<void> {
    TlsServer server(io, relay_test::dev_identity(), Behaviour::NoHandshake);
    const tls_relay::Timeouts timeouts{.connect = 200ms, .first_answer = 5s, .write = 5s};
    auto relay =
        co_await start(std::make_shared<RelayMeter>(), server.port(), relay_test::dev_identity().der, timeouts);
    auto local = co_await connect_local(relay.port());
    expect_io(co_await relay.outcome(), tls_relay::IoKind::TimedOut, "the server did not complete the TLS handshake");
  });
}

TEST(Relay, ALookupStillRunningAtTheConnectLimitIsAbandoned) {
  lookup_test::HeldLookup held;
  runtime::ManualClock clock;
  relay_test::run_with([&](net::io_context& io) -> net::awaitable<void> {
    runtime::set_lookup(io, held.fn());
    TlsServer server(io, relay_test::dev_identity(), Behaviour::Echo);
    const tls_relay::Timeouts timeouts{.connect = 10s, .first_answer = 5s, .write = 5s, .connect_clock = &clock};
    auto relay = co_await start(std::make_shared<RelayMeter>(), server.port(), relay_test::dev_identity().der, timeouts,
                                "slow.example");
    auto local = co_await connect_local(relay.port());
    const auto asleep = [&] { return clock.sleepers() == 1; };
    EXPECT_TRUE(co_await eventually(asleep)) << "the connect limit is running";
    EXPECT_TRUE(held.entered(1));
    clock.advance(10s - 1ns);
    EXPECT_FALSE((co_await relay.outcome_within(0ms)).has_value());
    clock.advance(1ns);
    // The lookup is held until released below, so a relay that waited for it would not end within the patience.
    const auto outcome = co_await relay.outcome_within(test_support::kPatience);
    EXPECT_TRUE(outcome.has_value()) << "the relay fails at the limit, not when the lookup returns";
    if (outcome) expect_io(*outcome, tls_relay::IoKind::TimedOut, "the server did not complete the TLS handshake");
    EXPECT_EQ(co_await read_to_end(local), "");
    held.release();
    EXPECT_TRUE(held.returned(1));
    co_await relay_test::sleep_for(0ms);
    EXPECT_FALSE(server.handshake_done()) << "nothing connects once the limit passed";
    EXPECT_EQ(clock.sleepers(), 0u);
  });
}

TEST(Relay, AbortDuringTheHandshakeEndsTheRelay) {
  relay_test::run_with([&](net::io_context& io) -> net::awaitable<void> {
    TlsServer server(io, relay_test::dev_identity(), Behaviour::NoHandshake);
    const tls_relay::Timeouts timeouts{.connect = 60s, .first_answer = 60s, .write = 60s};
    auto relay =
        co_await start(std::make_shared<RelayMeter>(), server.port(), relay_test::dev_identity().der, timeouts);
    auto local = co_await connect_local(relay.port());
    EXPECT_FALSE((co_await relay.outcome_within(100ms)).has_value());
    relay.abort();
    // Its limits are a minute each, past the patience: only the abort can end it within that.
    const auto outcome = co_await relay.outcome_within(test_support::kPatience);
    EXPECT_TRUE(outcome.has_value());
    if (outcome) expect_io(*outcome, tls_relay::IoKind::Other, "the relay was aborted");
    EXPECT_EQ(co_await read_to_end(local), "");
  });
}

TEST(Relay, ConnectionFailuresAreIoErrors) {
  relay_test::run([&]() -> net::awaitable<void> {
    auto executor = co_await net::this_coro::executor;
    tcp::acceptor closed(executor, {net::ip::make_address_v4("127.0.0.1"), 0});
    const auto unused_port = closed.local_endpoint().port();
    closed.close();
    {
      auto relay = co_await start(std::make_shared<RelayMeter>(), unused_port, relay_test::dev_identity().der);
      auto local = co_await connect_local(relay.port());
      const auto outcome = co_await relay.outcome();
      const auto* error = std::get_if<tls_relay::RelayError>(&outcome);
      EXPECT_TRUE(error != nullptr && !error->is_mismatch()) << describe(outcome);
      if (error != nullptr) {
        EXPECT_EQ(error->io.code, net::error::connection_refused);
      }
    }
    {
      const tls_relay::Timeouts defaults;
      auto relay = co_await start(std::make_shared<RelayMeter>(), unused_port, relay_test::dev_identity().der,
                                  defaults, "bad host");
      auto local = co_await connect_local(relay.port());
      expect_io(co_await relay.outcome(), tls_relay::IoKind::Other, "invalid server name: bad host");
    }
  });
}

TEST(Relay, WaitsForFfmpegUntilAborted) {
  relay_test::run([&]() -> net::awaitable<void> {
    auto relay = co_await start(std::make_shared<RelayMeter>(), 9, relay_test::dev_identity().der);
    EXPECT_FALSE((co_await relay.outcome_within(100ms)).has_value());
    relay.abort();
    expect_io(co_await relay.outcome(), tls_relay::IoKind::Other, "the relay was aborted");
    // The listener went with the task.
    tcp::socket late(co_await net::this_coro::executor);
    const tcp::endpoint listener(net::ip::make_address_v4("127.0.0.1"), relay.port());
    auto [ec] = co_await late.async_connect(listener, use_tuple);
    EXPECT_EQ(ec, net::error::connection_refused);
  });
}

// A wait that timed out must not cost the next one the outcome, even when the relay ends before anyone waits
// again: an outcome that nobody was waiting for used to be dropped after a timed-out wait.
TEST(Relay, AnOutcomeThatArrivesWhileNobodyWaitsIsKeptAfterATimedOutWait) {
  relay_test::run([&]() -> net::awaitable<void> {
    auto relay = co_await start(std::make_shared<RelayMeter>(), 9, relay_test::dev_identity().der);
    EXPECT_FALSE((co_await relay.outcome_within(50ms)).has_value());
    relay.abort();
    // Nobody waits while the abort ends the relay on its lane (the listener closes first, the outcome follows).
    tcp::socket probe(co_await net::this_coro::executor);
    const auto refused = [&] {
      boost::system::error_code ec;
      probe.close(ec);
      probe.connect({net::ip::make_address_v4("127.0.0.1"), relay.port()}, ec);
      return ec == net::error::connection_refused;
    };
    EXPECT_TRUE(co_await eventually(refused));
    const auto relay_ended = [&] { return relay.ended(); };
    EXPECT_TRUE(co_await eventually(relay_ended));
    const auto outcome = co_await relay.outcome_within(test_support::kPatience);
    EXPECT_TRUE(outcome.has_value()) << "the outcome was lost";
    if (!outcome) co_return;
    expect_io(*outcome, tls_relay::IoKind::Other, "the relay was aborted");
    expect_io(co_await relay.outcome(), tls_relay::IoKind::Other, "the relay was aborted");
  });
}

TEST(Relay, DroppingTheHandleEndsARelayInTheMiddleOfCopying) {
  relay_test::run_with([&](net::io_context& io) -> net::awaitable<void> {
    TlsServer server(io, relay_test::dev_identity(), Behaviour::Echo);
    auto started = co_await start(std::make_shared<RelayMeter>(), server.port(), relay_test::dev_identity().der);
    std::optional<Relay> relay(std::move(started));
    auto local = co_await connect_local(relay->port());
    co_await net::async_write(local, net::buffer(kRequest), net::use_awaitable);
    std::string echoed(kRequest.size(), '\0');
    co_await net::async_read(local, net::buffer(echoed), net::use_awaitable);
    relay.reset();
    EXPECT_EQ(co_await read_to_end(local), "");
    // run_with checks that nothing of the relay is left running.
  });
}

// An io_context run by several threads until its work is done. Destroying it lets the threads run out of work
// and joins them with a bound: work that never ends fails the test with a message.
class ThreadedRuntime {
 public:
  explicit ThreadedRuntime(int threads) : work_(net::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); }, "a thread of the relay's runtime");
  }
  ~ThreadedRuntime() {
    work_.reset();
    threads_.clear();
  }
  net::io_context& io() { return io_; }

 private:
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::vector<test_support::BoundedThread> threads_;
};

TEST(Relay, RunsOnAMultiThreadedRuntime) {
  // The transmitter may start the relay from a runtime with several threads; the relay keeps to its strand.
  const auto dev = relay_test::dev_identity();
  net::io_context server_io;
  TlsServer server(server_io, dev, Behaviour::Echo);
  {
    // The server serves one connection and ends with it, so its thread's run ends once the relay has gone.
    test_support::BoundedThread server_thread([&] { server_io.run(); }, "the server's thread");
    ThreadedRuntime pool(3);
    auto meter = std::make_shared<RelayMeter>();
    auto starting = net::co_spawn(pool.io(), [&]() -> net::awaitable<std::optional<Relay>> {
      co_return co_await start(meter, server.port(), dev.der);
    }, net::use_future);
    auto relay = test_support::get_within(starting, test_support::kPatience, "the relay's start");
    ASSERT_TRUE(relay.has_value());

    net::io_context client_io;
    tcp::socket local(client_io);
    local.connect({net::ip::make_address_v4("127.0.0.1"), relay->port()});
    // The client's blocking write and read each run on a thread of their own, awaited with a limit: a relay that
    // stops passing bytes on fails the test instead of holding it for ever.
    const std::string payload(1024 * 1024, 'p');
    test_support::BoundedThread writer([&] { net::write(local, net::buffer(payload)); }, "the client's writer");
    std::string echoed(payload.size(), '\0');
    boost::system::error_code ec;
    test_support::BoundedThread reader([&] { net::read(local, net::buffer(echoed), ec); }, "the client's reader");
    reader.join_within(std::chrono::seconds(60));
    writer.join_within(std::chrono::seconds(60));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(echoed == payload);
    local.shutdown(tcp::socket::shutdown_send);
    auto ending = net::co_spawn(pool.io(), relay->outcome(), net::use_future);
    const auto outcome = test_support::get_within(ending, test_support::kPatience, "the relay after the client's end");
    EXPECT_EQ(describe(outcome), "Side::Local");
    EXPECT_EQ(meter->sample().bytes, payload.size());
    relay.reset();
  }
  // The server ended with the relay's connection; its thread is gone, so its counters can be read here.
  EXPECT_EQ(server.received(), 1024u * 1024u);
}

}  // namespace
