// The control channel's WebSocket transport against small WebSocket and TLS servers on 127.0.0.1.
#include "core/runtime/channel.h"
#include "core/runtime/clock.h"
#include "core/session/ws_stream.h"
#include "session_ws_support.h"
#include "test_support/build_paths.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using session::WsClosed;
using session::WsEvent;
using session::WsStream;
using session::WsText;
using session_test::read_until_gone;
using session_test::Server;
using session_test::ServerWs;
using session_test::websocket;

// Opens streams against local servers and collects their events in one queue that next_event()
// reads in order. open() runs the loop until the opening has ended; start_open() leaves it
// pending, for tests that must move the clock meanwhile.
class WsStreamTest : public session_test::LoopTest {
 protected:
  // The limits count on the clock passed in, so with the manual clock they cannot run out unless
  // the test advances it.
  util::Result<WsStream> open(const std::string& url, runtime::Clock& time,
                              session::WsLimits limits = {2s, 2s}) {
    return run(WsStream::open(url, limits, time, sink()));
  }

  // Starts opening on the manual clock without waiting; the result lands in the returned slot.
  std::shared_ptr<std::optional<util::Result<WsStream>>> start_open(const std::string& url, session::WsLimits limits) {
    // The slot is shared between the test and the coroutine, so either may let go of it first. It
    // stays empty until the opening ends.
    auto opened = std::make_shared<std::optional<util::Result<WsStream>>>();
    net::co_spawn(io_, store(WsStream::open(url, limits, manual_, sink()), opened), net::detached);
    return opened;
  }

  session::WsSink sink() {
    // Each sink captures its own copy of the sender. The fixture keeps the original, so dropping a
    // stream does not end the queue for the next one.
    return [tx = events_.first](WsEvent e) { tx.send(std::move(e)); };
  }

  WsEvent next_event() {
    auto event = run(events_.second.recv());
    // Throws because the fatal GoogleTest assertions can only be used in functions that return
    // void; the framework reports the exception as a failure.
    if (!event) throw std::runtime_error("the event channel ended");
    return std::move(*event);
  }

  // The stream is borrowed and must outlive the send, while the text is owned by the coroutine.
  static net::awaitable<void> sending(WsStream& stream, std::string text, runtime::Clock::duration limit,
                                      std::shared_ptr<std::optional<util::Result<util::Unit>>> out) {
    auto op = stream.send_text(std::move(text), limit);
    out->emplace(co_await std::move(op));
  }

  std::pair<runtime::Sender<WsEvent>, runtime::Receiver<WsEvent>> events_ = runtime::unbounded<WsEvent>();
  // Streams open on the fixture's manual clock, which moves only when told, so that no limit can pass on a slow
  // machine.
  runtime::ManualClock& manual_ = clock_;
};

// Any other event yields "?", so a wrong kind shows up as a readable mismatch instead of an
// exception from std::get.
std::string text_of(const WsEvent& e) { return std::holds_alternative<WsText>(e) ? std::get<WsText>(e).text : "?"; }

/// The header and payload of one frame as it crossed the wire.
struct RawFrame {
  bool fin = false;
  // An opcode has four bits, so -1 cannot be mistaken for one that was read.
  int opcode = -1;
  std::string payload;
};

// Reads one client frame straight from the socket, unmasking its payload.
RawFrame read_raw_frame(tcp::socket& s) {
  // Reads by the WebSocket frame layout: the top bit of the first byte marks the last fragment and
  // its low four bits are the opcode.
  unsigned char head[2];
  net::read(s, net::buffer(head));
  RawFrame f{(head[0] & 0x80) != 0, head[0] & 0x0f, {}};
  // Seven bits hold the length. The remaining top bit says whether a mask follows; it is cut off
  // unchecked, since client frames must be masked.
  std::uint64_t len = head[1] & 0x7f;
  // Lengths up to 125 fit directly; 126 announces two more bytes and 127 announces eight, highest
  // byte first. For 100,000 the last three bytes are 01, 86 and a0 in hex, and the loop builds
  // 0x1, 0x186 and then 0x186a0.
  if (len >= 126) {
    unsigned char ext[8];
    const std::size_t n = len == 126 ? 2 : 8;
    net::read(s, net::buffer(ext, n));
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
  }
  unsigned char mask[4];
  net::read(s, net::buffer(mask));
  f.payload.resize(len);
  net::read(s, net::buffer(f.payload));
  // Applying XOR with the same repeating four bytes a second time undoes the client's masking.
  for (std::size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
  return f;
}

TEST_F(WsStreamTest, TextIsSentAsOneUnfragmentedFrame) {
  std::promise<RawFrame> seen;
  Server server(websocket([&](ServerWs& w, Server& s) {
    // Reads beneath the WebSocket layer, because a normal read joins fragments and would hide
    // whether the client split the message.
    seen.set_value(read_raw_frame(w.next_layer()));
    s.hold();
  }));
  auto stream = open(server.url(), manual_);
  ASSERT_TRUE(stream.ok()) << stream.error();

  // Long enough to need the eight-byte length form, and large enough that a client splitting long
  // messages would be caught.
  const std::string text(100'000, 'x');
  auto sent = run(stream->send_text(text, 2s));
  ASSERT_TRUE(sent.ok()) << sent.error();

  auto frame = seen.get_future();
  // Checked before get(), which would otherwise block without limit if the server saw no frame.
  ASSERT_EQ(frame.wait_for(test_support::kPatience), std::future_status::ready);
  const auto f = frame.get();
  // A split message would start with this bit clear. Opcode 1 marks text, so one frame carries
  // both the start and the end of the message.
  EXPECT_TRUE(f.fin);
  EXPECT_EQ(f.opcode, 1);
  EXPECT_EQ(f.payload, text);
}

TEST_F(WsStreamTest, ServerMessagesArriveWholeAndBinaryIsSkipped) {
  const std::string long_text(1000, 'm');
  Server server(websocket([&](ServerWs& w, Server&) {
    // Sent first, so a binary message that was not skipped would turn up in place of the long text
    // below.
    w.binary(true);
    w.write(net::buffer(std::string("bin")));
    w.text(true);
    w.auto_fragment(true);
    // With automatic fragments on, the tiny buffer breaks the 1000 characters into many small
    // frames, which the client has to join into one event.
    w.write_buffer_bytes(8);
    w.write(net::buffer(long_text));
    // A ping between messages must produce no event of its own.
    w.ping({});
    w.write(net::buffer(std::string("second")));
    // An empty message still counts as a message and is expected as an event with empty text.
    w.write(net::buffer(std::string()));
    w.close(ws::close_code::normal);
  }));
  auto stream = open(server.url(), manual_);
  ASSERT_TRUE(stream.ok()) << stream.error();

  EXPECT_EQ(text_of(next_event()), long_text);
  EXPECT_EQ(text_of(next_event()), "second");
  EXPECT_EQ(text_of(next_event()), "");
  auto closed = next_event();
  ASSERT_TRUE(std::holds_alternative<WsClosed>(closed));
  EXPECT_EQ(std::get<WsClosed>(closed).code, std::optional<std::uint16_t>(1000));
}

TEST_F(WsStreamTest, CloseFrameReportsItsCodeOrNone) {
  struct Case {
    ws::close_reason sent;
    std::optional<std::uint16_t> expected;
  };
  // Covers application codes, a code sent with a reason text, a standard code (going_away is 1001)
  // and a close frame without any code, which must read as empty.
  const Case cases[] = {
      {ws::close_reason(4401), 4401},
      {ws::close_reason(4404), 4404},
      {ws::close_reason(static_cast<ws::close_code>(4409), "replaced"), 4409},
      {ws::close_reason(4000), 4000},
      {ws::close_reason(ws::close_code::going_away), 1001},
      {ws::close_reason(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.code);
    Server server(websocket([&](ServerWs& w, Server&) { w.close(c.sent); }));
    auto stream = open(server.url(), manual_);
    ASSERT_TRUE(stream.ok()) << stream.error();
    // All cases share one queue, so each has to take its close event out before the next stream
    // opens.
    auto event = next_event();
    ASSERT_TRUE(std::holds_alternative<WsClosed>(event));
    EXPECT_EQ(std::get<WsClosed>(event).code, c.expected);
  }
}

TEST_F(WsStreamTest, DroppedTcpConnectionClosesWithoutCode) {
  Server server(websocket([](ServerWs& w, Server&) { w.next_layer().close(); }));
  auto stream = open(server.url(), manual_);
  ASSERT_TRUE(stream.ok()) << stream.error();
  auto event = next_event();
  ASSERT_TRUE(std::holds_alternative<WsClosed>(event));
  EXPECT_EQ(std::get<WsClosed>(event).code, std::nullopt);
}

TEST_F(WsStreamTest, UnansweredUpgradeTimesOut) {
  // Listening without accepting: TCP connects, the upgrade request gets no answer, so only the opening limit can
  // end the opening.
  net::io_context server_io;
  tcp::acceptor silent(server_io, {net::ip::make_address("127.0.0.1"), 0});
  const auto url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/api/ws/s1";

  // The whole list of deadlines is compared, so this proves both that the limit ends exactly 200
  // ms from now and that nothing else is waiting on the clock.
  const std::vector<runtime::Clock::time_point> limit = {manual_.now() + 200ms};
  auto opened = start_open(url, {200ms, 2s});
  ASSERT_TRUE(run_until([&] { return manual_.deadlines() == limit; })) << "the opening limit is running";
  // One nanosecond early must change nothing; the last one completes the limit.
  manual_.advance(200ms - 1ns);
  io_.poll();
  EXPECT_FALSE(opened->has_value()) << "the limit is still ahead";
  manual_.advance(1ns);
  ASSERT_TRUE(run_until([&] { return opened->has_value(); }));
  ASSERT_FALSE((*opened)->ok());
  EXPECT_EQ((*opened)->error(), "timeout");
}

TEST_F(WsStreamTest, OpeningFailuresCarryTheirText) {
  Server refusing([](tcp::socket& s, Server&) {
    std::string request;
    // Reads up to the blank line that ends the request headers, so the refusal answers a complete
    // request.
    net::read_until(s, net::dynamic_buffer(request), "\r\n\r\n");
    net::write(s, net::buffer(std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")));
  });
  std::uint16_t closed_port = 0;
  {
    // Takes a free port and gives it up at the end of the block, which leaves an address where
    // nothing listens.
    net::io_context scratch;
    tcp::acceptor a(scratch, {net::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  // In order: an upgrade answered with 404, a refused TCP connection, a scheme other than ws or
  // wss, text that is no address, and an address without a host.
  const std::string urls[] = {
      refusing.url(),
      "ws://127.0.0.1:" + std::to_string(closed_port) + "/api/ws/s1",
      "http://127.0.0.1/api/ws/s1",
      "not a url",
      "ws:///api/ws/s1",
  };
  for (const auto& url : urls) {
    auto stream = open(url, manual_);
    ASSERT_FALSE(stream.ok()) << url;
    // The clock stands still during these attempts, so each must fail for its own reason and not
    // through the opening limit.
    EXPECT_NE(stream.error(), "timeout") << url;
    EXPECT_FALSE(stream.error().empty()) << url;
  }
}

TEST_F(WsStreamTest, PongsRefreshTheLastReceivedInstant) {
  // The server has to keep reading, because Beast answers a ping only while a read is in progress.
  Server server(websocket([](ServerWs& w, Server&) { read_until_gone(w); }));
  auto stream = open(server.url(), manual_);
  ASSERT_TRUE(stream.ok()) << stream.error();
  EXPECT_EQ(stream->idle_for(), 0s);

  manual_.advance(30s);
  EXPECT_EQ(stream->idle_for(), 30s);
  auto pinged = run(stream->ping(2s));
  ASSERT_TRUE(pinged.ok()) << pinged.error();
  // The pong may arrive after ping() has finished, so the loop runs on until the idle time drops
  // from 30 s to zero.
  EXPECT_TRUE(run_until([&] { return stream->idle_for() == 0s; }));
  EXPECT_EQ(stream->last_received(), manual_.now());
}

TEST_F(WsStreamTest, ServerPingsAndMessagesRefreshTheLastReceivedInstant) {
  // Two signals fix the order: the clock moves first, then the server sends. The idle time is
  // therefore 10 s beforehand, and only the arriving frame can bring it back to zero.
  std::promise<void> go_ping, go_text;
  // The server waits for the test's word (bounded, so that a failed test does not keep it); a slow test thread
  // must not let it go ahead on its own, or the ping would come before the clock moved.
  Server server(websocket([&](ServerWs& w, Server& s) {
    go_ping.get_future().wait_for(test_support::kPatience);
    w.ping({});
    go_text.get_future().wait_for(test_support::kPatience);
    w.write(net::buffer(std::string("hi")));
    s.hold();
  }));
  auto stream = open(server.url(), manual_);
  ASSERT_TRUE(stream.ok()) << stream.error();

  manual_.advance(10s);
  go_ping.set_value();
  EXPECT_TRUE(run_until([&] { return stream->idle_for() == 0s; }));

  manual_.advance(10s);
  go_text.set_value();
  // Taking the event has already run the loop past the arrival of the message, so the idle time
  // can be checked without further waiting.
  EXPECT_EQ(text_of(next_event()), "hi");
  EXPECT_EQ(stream->idle_for(), 0s);
}

TEST_F(WsStreamTest, SendTimesOutWhenThePeerStopsReading) {
  Server server(websocket([](ServerWs&, Server& s) { s.hold(); }), true);
  auto stream = open(server.url(), manual_);
  ASSERT_TRUE(stream.ok()) << stream.error();

  // One message far larger than the socket buffers of both ends (4 MiB at most): its write cannot finish. The
  // send's limit waits on the clock from the call, so a new sleeper shows the limit is running.
  const std::string text(16 << 20, 'z');
  auto outcome = std::make_shared<std::optional<util::Result<util::Unit>>>();
  // The send's limit is recognised by the count rising above this value, whatever was waiting
  // before.
  const auto waits_before = manual_.sleepers();
  net::co_spawn(io_, sending(*stream, text, 300ms, outcome), net::detached);
  ASSERT_TRUE(run_until([&] { return manual_.sleepers() > waits_before; }));
  // 299 ms leaves the send pending, and the last millisecond reaches its limit of 300 ms.
  manual_.advance(299ms);
  io_.poll();
  EXPECT_FALSE(outcome->has_value());
  manual_.advance(1ms);
  ASSERT_TRUE(run_until([&] { return outcome->has_value(); }));
  ASSERT_FALSE((*outcome)->ok());
  EXPECT_EQ((*outcome)->error(), "send timeout");

  // The stream is unusable afterwards, and the reader reports its end.
  auto event = next_event();
  ASSERT_TRUE(std::holds_alternative<WsClosed>(event));
  EXPECT_EQ(std::get<WsClosed>(event).code, std::nullopt);
  // The timed-out message may have been partly written, so nothing more can follow it on this
  // connection and later sends must fail.
  EXPECT_FALSE(run(stream->ping(300ms)).ok());
}

TEST_F(WsStreamTest, DroppingTheStreamClosesTheSocketWithoutHandshake) {
  std::promise<boost::system::error_code> ended;
  Server server(websocket([&](ServerWs& w, Server&) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    // Blocks until the client is gone. The overload with an error code hands the outcome back as a
    // value instead of throwing it.
    w.read(buffer, ec);
    ended.set_value(ec);
  }));
  {
    // Lives only in this inner block, so leaving it destroys the stream without any explicit
    // close.
    auto stream = open(server.url(), manual_);
    ASSERT_TRUE(stream.ok()) << stream.error();
  }
  // Runs the handlers that the destruction left ready, so that the socket really goes away before
  // the server's answer is awaited.
  io_.poll();
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(test_support::kPatience), std::future_status::ready);
  const auto ec = result.get();
  EXPECT_TRUE(ec);
  // Beast reports error::closed after a proper closing handshake. Any other error means that the
  // connection was simply cut, which is what dropping a stream should do.
  EXPECT_NE(ec, ws::error::closed);
}

TEST_F(WsStreamTest, WssRefusesACertificateOutsideThePublicRoots) {
  Server server([](tcp::socket& s, Server&) {
    net::ssl::context ctx(net::ssl::context::tls_server);
    ctx.use_certificate_chain_file(CINDRAL_SOURCE_DIR "/test-support/certs/dev-cert.pem");
    ctx.use_private_key_file(CINDRAL_SOURCE_DIR "/test-support/certs/dev-key.pem", net::ssl::context::pem);
    net::ssl::stream<tcp::socket&> tls(s, ctx);
    boost::system::error_code ec;
    // The client breaks off when it rejects the certificate, so an error is expected on this side
    // too and is deliberately not checked.
    tls.handshake(net::ssl::stream_base::server, ec);
  });
  auto stream = open(server.url("wss"), manual_);
  ASSERT_FALSE(stream.ok());
  // Matching the reason matters: a refused port or a broken handshake would also fail to open, but
  // would say nothing about the certificate check.
  EXPECT_THAT(stream.error(), ::testing::HasSubstr("certificate verify failed"));
}

}  // namespace
