#include "core/session/connection.h"

#include "core/runtime/select.h"
#include "core/session/ws_url.h"
#include "core/util/dispatch.h"

#include <utility>

namespace session {

namespace {

util::Err<ConnectError> failed(std::string text) { return util::Err{ConnectError{ConnectError::Failed{std::move(text)}}}; }

// Turns the transport's events into the channel's: readable messages, then the end, after which the channel is
// ended too. Unreadable texts are dropped.
WsSink deliver(runtime::Sender<Event> sender) {
  auto tx = std::make_shared<runtime::Sender<Event>>(std::move(sender));
  return [tx](WsEvent event) {
    std::visit(util::overloaded{
                   [&tx](const WsText& text) {
                     auto incoming = protocol::Incoming::deserialize(text.text);
                     if (incoming) tx->send(Event{Event::Message{std::move(*incoming)}});
                   },
                   [&tx](const WsClosed& closed) {
                     tx->send(Event{Event::Closed{closed.code}});
                     *tx = {};
                   },
               },
               event);
  };
}

// The close the service sent while the hello was going out, if any: messages before it are dropped, as they would
// be on the hello wait.
std::optional<ConnectError> closed_meanwhile(runtime::Receiver<Event>& events) {
  while (auto event = events.try_recv()) {
    if (auto* closed = std::get_if<Event::Closed>(&event->kind)) return ConnectError{ConnectError::Closed{closed->code}};
  }
  return std::nullopt;
}

}  // namespace

Connection::Connection(WsStream stream, runtime::Receiver<Event> events)
    : stream_(std::move(stream)), events_(std::move(events)) {}

// Temporaries are bound to locals before each co_await: g++ 12 destroys some of them twice otherwise.

net::awaitable<util::Result<util::Unit>> Connection::send(const protocol::Outgoing& message) {
  Frame frame{Frame::Text{message.serialize()}};
  auto op = send_frame(std::move(frame));
  co_return co_await std::move(op);
}

net::awaitable<util::Result<util::Unit>> Connection::send_frame(Frame frame) {
  auto op = std::visit(util::overloaded{
                           [this](Frame::Text& text) { return stream_.send_text(std::move(text.text), send_timeout); },
                           [this](Frame::Ping&) { return stream_.ping(send_timeout); },
                       },
                       frame.kind);
  co_return co_await std::move(op);
}

net::awaitable<util::Result<util::Unit>> Connection::ping() {
  Frame frame{Frame::Ping{}};
  auto op = send_frame(std::move(frame));
  co_return co_await std::move(op);
}

net::awaitable<Event> Connection::next() {
  auto event = co_await events_.recv();
  if (!event) co_return Event{Event::Closed{}};
  co_return std::move(*event);
}

net::awaitable<util::Result<util::Unit, ConnectError>> await_hello_ok(runtime::Receiver<Event>& events,
                                                                      runtime::Clock& clock) {
  for (;;) {
    const auto deadline = clock.now() + hello_timeout;
    auto message_arm = runtime::recv_or_end(events);
    auto deadline_arm = runtime::until(clock, deadline);
    auto op = runtime::select(message_arm, deadline_arm);
    auto got = co_await std::move(op);
    if (got.index() == 1) co_return failed("no hello_ok");
    auto& event = std::get<0>(got);
    if (!event) co_return util::Err{ConnectError{ConnectError::Closed{}}};
    switch (util::alternative<Event::Kind>(event->kind)) {
      case Event::message: {
        const auto& message = std::get<Event::message>(event->kind).incoming.message;
        if (std::holds_alternative<protocol::Incoming::HelloOk>(message)) co_return util::Unit{};
        break;  // anything before the hello_ok is dropped
      }
      case Event::closed:
        co_return util::Err{ConnectError{ConnectError::Closed{std::get<Event::closed>(event->kind).code}}};
    }
  }
}

net::awaitable<util::Result<Connection, ConnectError>> connect(std::string base_url, std::string session_id,
                                                               std::string secret, runtime::Clock& clock) {
  auto channel = runtime::unbounded<Event>();
  auto url = channel_url(base_url, session_id);
  auto sink = deliver(std::move(channel.first));
  auto opening = WsStream::open(std::move(url), WsLimits{open_timeout, close_timeout}, clock, std::move(sink));
  auto opened = co_await std::move(opening);
  if (!opened) co_return failed(std::move(opened).error());
  Connection connection(std::move(*opened), std::move(channel.second));

  const protocol::Outgoing hello{protocol::Outgoing::Hello{"app", std::move(secret), true}};
  auto sending = connection.send(hello);
  auto sent = co_await std::move(sending);
  if (!sent) {
    // A service that refuses the session may close the channel before it reads the hello: its code counts, so
    // that 4401 and 4404 end the session as they do on the hello wait.
    if (auto closed = closed_meanwhile(connection.events())) co_return util::Err{std::move(*closed)};
    co_return failed(std::move(sent).error());
  }

  auto waiting = await_hello_ok(connection.events(), clock);
  auto accepted = co_await std::move(waiting);
  if (!accepted) co_return util::Err{std::move(accepted).error()};
  co_return std::move(connection);
}

}  // namespace session
