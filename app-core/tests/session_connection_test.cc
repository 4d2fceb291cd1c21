// The control channel: the hello wait on a manual clock, then connecting, sending and receiving against a small
// WebSocket server on 127.0.0.1.
#include "lookup_support.h"
#include "core/runtime/channel.h"
#include "core/runtime/clock.h"
#include "core/session/connection.h"
#include "session_ws_support.h"

#include <boost/asio/detached.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <future>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using namespace std::chrono_literals;
using protocol::Incoming;
using session::ConnectError;
using session::Event;
using session_test::Server;
using session_test::ServerWs;
using session_test::websocket;

// Wraps one kind of incoming message as the event the channel would deliver, used both to feed the
// hello wait and to state what next() should return.
template <class M>
Event message(M m) {
  return Event{Event::Message{Incoming{std::move(m)}}};
}
// An empty code stands for an end without a close code, such as a dropped connection.
Event closed(std::optional<std::uint16_t> code) { return Event{Event::Closed{code}}; }
ConnectError failed(std::string text) { return ConnectError{ConnectError::Failed{std::move(text)}}; }
// The error for a channel that closed before hello_ok, as opposed to failed(), which carries a
// text instead of a code.
ConnectError closed_early(std::optional<std::uint16_t> code) { return ConnectError{ConnectError::Closed{code}}; }

// Drives the hello wait without a socket: the test holds the sending end of the event channel and
// moves the clock by hand. Call start() first, then feed() or advance(). Each of them runs the
// loop until nothing is ready, so outcome_ can be checked straight afterwards.
class HelloWaitTest : public session_test::LoopTest {
 protected:
  using Outcome = util::Result<util::Unit, ConnectError>;

  // Starts the wait; `outcome_` is set when it ends.
  void start() {
    // Rethrowing in the completion handler lets an exception from the wait come out of poll() and
    // fail the test instead of vanishing.
    net::co_spawn(io_, wait(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    // The wait must reach its first pause before the test moves the clock, or its ten seconds
    // would be counted from a later instant.
    settle();
  }

  // Runs everything that is ready, so the wait has taken what was sent and parked on the clock again.
  void settle() {
    // A handler may make further work ready, so polling repeats until a pass runs nothing.
    while (io_.poll() > 0) {
    }
  }

  void feed(Event e) {
    tx_.send(std::move(e));
    settle();
  }
  void advance(runtime::Clock::duration d) {
    // Moving the clock only makes sleepers due; the loop still has to run before the wait can
    // notice.
    clock_.advance(d);
    settle();
  }

  runtime::Sender<Event> tx_;
  runtime::Receiver<Event> rx_;
  // Empty while the wait is still running, which is what the ASSERT_FALSE checks on it mean.
  std::optional<Outcome> outcome_;

 private:
  net::awaitable<void> wait() {
    auto op = session::await_hello_ok(rx_, clock_);
    outcome_.emplace(co_await std::move(op));
  }

 public:
  // std::tie assigns to existing objects, so both ends are first built empty and then receive the
  // connected pair.
  HelloWaitTest() { std::tie(tx_, rx_) = runtime::unbounded<Event>(); }
};

TEST_F(HelloWaitTest, OtherMessagesAreDroppedAndRestartTheWait) {
  start();
  // Each silence of 8 s stays under the limit of 10 s, but together with the last 9 s they make 33
  // s. The wait survives only if every dropped message restarts the limit.
  for (int i = 0; i < 3; ++i) {
    advance(8s);
    ASSERT_FALSE(outcome_) << "ended after message " << i;
    feed(message(Incoming::Configure{}));
  }
  advance(9s);
  ASSERT_FALSE(outcome_);
  feed(message(Incoming::HelloOk{}));
  ASSERT_TRUE(outcome_);
  EXPECT_TRUE(outcome_->ok());
  // An empty queue shows that the wait consumed the earlier messages rather than leaving them for
  // the next reader.
  EXPECT_FALSE(rx_.try_recv()) << "a message before hello_ok must not be kept";
}

TEST_F(HelloWaitTest, TenSilentSecondsAfterTheLastMessageFail) {
  start();
  advance(9s);
  feed(message(Incoming::Start{}));
  // Now 18 s have passed since the start but only 9 s since the message, so the wait goes on. One
  // more second reaches the limit of ten.
  advance(9s);
  ASSERT_FALSE(outcome_);
  advance(1s);
  ASSERT_TRUE(outcome_);
  ASSERT_FALSE(outcome_->ok());
  EXPECT_EQ(outcome_->error(), failed("no hello_ok"));
}

TEST_F(HelloWaitTest, CloseEndsTheWaitWithItsCode) {
  const std::pair<Event, ConnectError> cases[] = {
      {closed(4404), closed_early(4404)},
      {closed(4401), closed_early(4401)},
      {closed(4409), closed_early(4409)},
      {closed(std::nullopt), closed_early(std::nullopt)},
  };
  for (const auto& [event, expected] : cases) {
    // The result of the previous case must be cleared, or the check below would pass on the old
    // value. The channel itself is reused, with a new wait for each case.
    outcome_.reset();
    start();
    // A dropped message comes first, to show that the close code still gets through after the wait
    // has restarted.
    feed(message(Incoming::Other{}));
    feed(event);
    ASSERT_TRUE(outcome_);
    ASSERT_FALSE(outcome_->ok());
    EXPECT_EQ(outcome_->error(), expected);
  }
}

TEST_F(HelloWaitTest, EndedChannelCountsAsCloseWithoutCode) {
  start();
  // Assigning an empty sender gives up the fixture's sending end, so the channel ends without any
  // Closed event in it.
  tx_ = {};
  settle();
  ASSERT_TRUE(outcome_);
  ASSERT_FALSE(outcome_->ok());
  EXPECT_EQ(outcome_->error(), closed_early(std::nullopt));
}

// What the server saw of the opening: the request target and the first message.
struct Opening {
  std::string target;
  // Kept as raw text, so the test compares the exact bytes, including the order of the members.
  std::string hello;
};

// Accepts the upgrade, reports the target and the hello, then runs `script`.
Server::Serve service(std::promise<Opening>& seen, std::function<void(ServerWs&, Server&)> script) {
  // The promise is captured by reference and must outlive the server; the tests declare it first,
  // so it is destroyed last. The script is moved into the returned function because that runs
  // after this call has ended.
  return [&seen, script = std::move(script)](session_test::tcp::socket& socket, Server& server) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The request is read by hand and then passed to accept(), because the target has to be
    // reported afterwards.
    http::read(socket, buffer, request);
    ServerWs w(socket);
    w.accept(request);
    beast::flat_buffer frame;
    // The hello is read before the script starts, so no script can answer a client that has not
    // yet introduced itself.
    w.read(frame);
    // A promise takes one value, so each promise serves a single connection; tests that connect in
    // a loop create a new one per round.
    seen.set_value({std::string(request.target()), beast::buffers_to_string(frame.data())});
    script(w, server);
  };
}

void say(ServerWs& w, const std::string& text) {
  w.text(true);
  w.write(net::buffer(text));
}

// Connects over real sockets while time stays on the manual clock. connect() runs the loop until
// the attempt ends; start_connect() is for tests that must move the clock while the opening is
// still pending.
class ConnectTest : public session_test::LoopTest {
 protected:
  using Connected = util::Result<session::Connection, ConnectError>;

  std::string base(const Server& server) { return "http://127.0.0.1:" + std::to_string(server.port()); }

  // The fixed "s1" and "tok" come back in the request target and in the hello that the server
  // reports.
  Connected connect(const Server& server) { return run(session::connect(base(server), "s1", "tok", clock_)); }

  // Starts connecting without waiting; the result lands in `pending_`.
  void start_connect(std::string base_url) {
    // A detached coroutine drops its exceptions, so one that throws would leave pending_ empty and
    // show up as a wait that does not finish.
    net::co_spawn(io_, connecting(std::move(base_url), clock_, pending_), net::detached);
  }

  // Shared with the coroutine, which keeps the slot alive until it has stored its result.
  std::shared_ptr<std::optional<Connected>> pending_ = std::make_shared<std::optional<Connected>>();

  // The text belongs to the coroutine, but the connection is only borrowed: the caller has to keep
  // it alive until the result is stored.
  static net::awaitable<void> sending(session::Connection& connection, std::string text,
                                      std::shared_ptr<std::optional<util::Result<util::Unit>>> out) {
    session::Frame frame{session::Frame::Text{std::move(text)}};
    auto op = connection.send_frame(std::move(frame));
    out->emplace(co_await std::move(op));
  }

 private:
  static net::awaitable<void> connecting(std::string base_url, runtime::Clock& clock,
                                         std::shared_ptr<std::optional<Connected>> out) {
    auto op = session::connect(std::move(base_url), "s1", "tok", clock);  // temporaries stay outside co_await
    out->emplace(co_await std::move(op));
  }
};

TEST_F(ConnectTest, HelloIsAnsweredAndEarlierMessagesAreLost) {
  std::promise<Opening> seen;
  // Messages on both sides of hello_ok show the boundary. Whatever comes before it is dropped,
  // valid or not; after it, bad JSON is skipped and an unknown type is delivered as Other.
  Server server(service(seen, [](ServerWs& w, Server& s) {
    say(w, "not json");
    say(w, R"({"type":"configure"})");
    say(w, R"({"type":"stop"})");
    say(w, R"({"type":"hello_ok"})");
    say(w, "[1,2");
    say(w, R"({"type":"start"})");
    say(w, R"({"type":"something_new","x":1})");
    s.hold();
  }));
  auto connection = connect(server);
  ASSERT_TRUE(connection.ok());

  auto opened = seen.get_future();
  auto opening = test_support::get_within(opened, test_support::kPatience, "the server's view of the opening");
  EXPECT_EQ(opening.target, "/api/ws/s1");
  EXPECT_EQ(opening.hello, R"({"type":"hello","role":"app","secret":"tok","host":true})");
  // Start as the first event proves that neither "configure" nor "stop" was queued and that "[1,2"
  // produced no event.
  EXPECT_EQ(run(connection->next()), message(Incoming::Start{}));
  EXPECT_EQ(run(connection->next()), message(Incoming::Other{}));
}

TEST_F(ConnectTest, CloseDuringHelloCarriesTheCode) {
  // Codes in the 4000 range belong to applications and have no name in Beast's enum, hence the
  // casts. A default reason sends a close frame with no code, which must arrive as empty, not as
  // zero.
  const std::pair<ws::close_reason, std::optional<std::uint16_t>> cases[] = {
      {ws::close_reason(static_cast<ws::close_code>(4404)), 4404},
      {ws::close_reason(static_cast<ws::close_code>(4401)), 4401},
      {ws::close_reason(static_cast<ws::close_code>(4409)), 4409},
      {ws::close_reason(), std::nullopt},
  };
  for (const auto& [reason, code] : cases) {
    std::promise<Opening> seen;
    Server server(service(seen, [&](ServerWs& w, Server&) {
      // Another message ahead of the close makes sure that dropping it does not lose the code.
      say(w, R"({"type":"configure"})");
      w.close(reason);
    }));
    auto connection = connect(server);
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error(), closed_early(code));
  }
}

TEST_F(ConnectTest, CloseBeforeTheHelloIsReadCarriesTheCode) {
  // The service refuses the session at once, while the hello may still be on its way (its send may fail).
  for (int round = 0; round < 5; ++round) {
    // Unlike service(), this server closes without reading the hello, so the client's send and the
    // close race each other. Several rounds give both orders a chance; the result must be 4401
    // either way.
    Server server([](session_test::tcp::socket& socket, Server&) {
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request);
      ServerWs w(socket);
      w.accept(request);
      w.close(ws::close_reason(static_cast<ws::close_code>(4401)));
    });
    auto connection = connect(server);
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error(), closed_early(4401)) << round;
  }
}

TEST_F(ConnectTest, SilentServerGivesNoHelloOk) {
  std::promise<Opening> seen;
  Server server(service(seen, [](ServerWs&, Server& s) { s.hold(); }));
  start_connect(base(server));
  auto& pending = pending_;
  auto hello = seen.get_future();
  // A zero wait only looks at the future. Blocking here would stop the loop that has to send the
  // hello.
  ASSERT_TRUE(run_until([&] { return hello.wait_for(0s) == std::future_status::ready; }));
  // Lets the client finish its send and begin the hello wait before time moves, so that the 9 s
  // and 1 s below add up to exactly its limit.
  while (io_.poll() > 0) {
  }
  clock_.advance(9s);
  io_.poll();
  EXPECT_FALSE(*pending);
  clock_.advance(1s);
  ASSERT_TRUE(run_until([&] { return pending->has_value(); }));
  ASSERT_FALSE((*pending)->ok());
  EXPECT_EQ((*pending)->error(), failed("no hello_ok"));
}

TEST_F(ConnectTest, OpeningFailuresAreFailedWithText) {
  // An upgrade that is never answered runs into the opening limit.
  net::io_context server_io;
  // Port 0 lets the system choose a free port. The system completes TCP connections to a listening
  // socket by itself, so the client connects although nothing accepts or answers.
  session_test::tcp::acceptor silent(server_io, {net::ip::make_address("127.0.0.1"), 0});
  const auto base = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  start_connect(base);
  auto& pending = pending_;
  // The clock may move only once the limit is waiting on it. A limit set after the move would lie
  // a further 10 s ahead and not fire.
  ASSERT_TRUE(run_until([&] { return clock_.sleepers() > 0; })) << "the opening limit is running";
  clock_.advance(10s);
  ASSERT_TRUE(run_until([&] { return pending->has_value(); }));
  ASSERT_FALSE((*pending)->ok());
  EXPECT_EQ((*pending)->error(), failed("timeout"));

  // A refused TCP connection and a scheme the transport does not speak fail at once with their own text.
  silent.close();
  // With the listener closed, the same address now refuses connections, which gives the first of
  // the two failures.
  for (const std::string& url : {base, std::string("ftp://127.0.0.1")}) {
    auto refused = run(session::connect(url, "s1", "tok", clock_));
    ASSERT_FALSE(refused.ok()) << url;
    // Checks that the error is a failure with text and not an early close; the pointer must be
    // proved non-null before it is read.
    const auto* why = std::get_if<ConnectError::Failed>(&refused.error().kind);
    ASSERT_NE(why, nullptr) << url;
    EXPECT_NE(why->text, "timeout") << url;
    EXPECT_FALSE(why->text.empty()) << url;
  }
}

TEST_F(ConnectTest, ALookupStillRunningAtTheOpeningLimitIsAbandoned) {
  // The server would accept and never answer the upgrade; the lookup of its name outlasts the limit.
  lookup_test::HeldLookup held;
  // Must be set before connecting, so that the name goes to the held lookup, which stays
  // unanswered until release().
  runtime::set_lookup(io_, held.fn());
  session_test::tcp::acceptor silent(io_, {net::ip::make_address("127.0.0.1"), 0});
  // Needed for the last accept(): with no client waiting, a blocking acceptor would hang the test
  // instead of returning would_block.
  silent.non_blocking(true);
  start_connect("http://slow.example:" + std::to_string(silent.local_endpoint().port()));
  auto& pending = pending_;
  ASSERT_TRUE(run_until([&] { return held.has_entered(1) && clock_.sleepers() > 0; }))
      << "the lookup and the opening limit are running";
  // Stopping one nanosecond short and then adding it pins the limit to exactly open_timeout.
  clock_.advance(session::open_timeout - 1ns);
  io_.poll();
  EXPECT_FALSE(*pending);
  clock_.advance(1ns);
  ASSERT_TRUE(run_until([&] { return pending->has_value(); }));
  ASSERT_FALSE((*pending)->ok());
  EXPECT_EQ((*pending)->error(), failed("timeout"));

  // The answer is released only after the timeout. Waiting for the lookup to return and polling
  // once more gives a late continuation its chance to connect, without which the accept check
  // would prove nothing.
  held.release();
  ASSERT_TRUE(held.returned(1));
  io_.poll();
  session_test::tcp::socket late(io_);
  boost::system::error_code ec;
  silent.accept(late, ec);
  EXPECT_EQ(ec, net::error::would_block) << "nothing connects once the opening timed out";
  EXPECT_EQ(clock_.sleepers(), 0u) << "nothing of the opening is left waiting";
}

TEST_F(ConnectTest, EstablishedChannelSendsReceivesAndEnds) {
  std::promise<Opening> seen;
  std::promise<std::string> received;
  Server server(service(seen, [&](ServerWs& w, Server&) {
    say(w, R"({"type":"hello_ok"})");
    beast::flat_buffer frame;
    w.read(frame);  // answers the client's ping on the way
    received.set_value(beast::buffers_to_string(frame.data()));
    // Sent after hello_ok, so this tests the established channel: text that does not parse must be
    // skipped without ending it.
    say(w, "{not json");
    say(w, R"({"type":"ended","reason":"replaced"})");
    w.close(ws::close_reason(static_cast<ws::close_code>(4409)));
  }));
  auto connection = connect(server);
  ASSERT_TRUE(connection.ok());

  // The clock has not moved since the connection opened, so the idle time is exactly these 30 s.
  clock_.advance(30s);
  EXPECT_EQ(connection->idle_for(), 30s);
  auto pinged = run(connection->ping());
  ASSERT_TRUE(pinged.ok()) << pinged.error();
  auto sent = run(connection->send(protocol::Outgoing{protocol::Outgoing::End{}}));
  ASSERT_TRUE(sent.ok()) << sent.error();
  auto end = received.get_future();
  EXPECT_EQ(test_support::get_within(end, test_support::kPatience, "the end at the server"), R"({"type":"end"})");

  EXPECT_EQ(run(connection->next()), message(Incoming::Ended{"replaced"}));
  EXPECT_EQ(connection->idle_for(), 0s) << "the pong and the messages refresh the last-received instant";
  // The close comes out after the message sent before it, with its code intact.
  EXPECT_EQ(run(connection->next()), closed(4409));
}

TEST_F(ConnectTest, SendGivesUpFifteenSecondsAfterThePeerStopsReading) {
  std::promise<Opening> seen;
  Server server(service(seen, [](ServerWs& w, Server& s) {
    say(w, R"({"type":"hello_ok"})");
    s.hold();
  }), true);
  auto connection = connect(server);
  ASSERT_TRUE(connection.ok());

  // One message far larger than the socket buffers of both ends (4 MiB at most): its write cannot finish. The
  // send's limit waits on the clock from the call, so a new sleeper shows the limit is running.
  const std::string text(16 << 20, 'z');
  auto outcome = std::make_shared<std::optional<util::Result<util::Unit>>>();
  // Counted beforehand, so that waits already on the clock are not mistaken for the limit of this
  // send.
  const auto waits_before = clock_.sleepers();
  net::co_spawn(io_, sending(*connection, text, outcome), net::detached);
  ASSERT_TRUE(run_until([&] { return clock_.sleepers() > waits_before; }));
  // 14 s leaves the send pending and one more second reaches its limit of 15 s.
  clock_.advance(14s);
  io_.poll();
  EXPECT_FALSE(outcome->has_value());
  clock_.advance(1s);
  ASSERT_TRUE(run_until([&] { return outcome->has_value(); }));
  ASSERT_FALSE((*outcome)->ok());
  EXPECT_EQ((*outcome)->error(), "send timeout");
  EXPECT_EQ(run(connection->next()), closed(std::nullopt)) << "a failed send leaves the channel closed";
}

TEST_F(ConnectTest, DroppedTcpEndsWithoutCodeAndStaysEnded) {
  std::promise<Opening> seen;
  Server server(service(seen, [](ServerWs& w, Server&) {
    say(w, R"({"type":"hello_ok"})");
    // Closes the TCP socket underneath the WebSocket, so no close frame is sent and there is no
    // code to report.
    w.next_layer().close();
  }));
  auto connection = connect(server);
  ASSERT_TRUE(connection.ok());
  EXPECT_EQ(run(connection->next()), closed(std::nullopt));
  // Asking again after the end must give the same answer at once instead of waiting for an event
  // that cannot come.
  EXPECT_EQ(run(connection->next()), closed(std::nullopt));
  EXPECT_TRUE(connection->events().is_drained());
  // Sending on an ended channel has to report an error rather than wait.
  auto failed_send = run(connection->send_frame(session::Frame{session::Frame::Text{"{}"}}));
  EXPECT_FALSE(failed_send.ok());
}

}  // namespace
