/*
 * Talks to MediaMTX over loopback HTTP: relays WHEP offers and deletes, and reads the lists from
 * which a stream's readers are worked out. Requests pass through `send`, which adds the
 * credentials. A failed request becomes a plain value: status 502 from `offer`, nothing from
 * `poll`, silence from `remove`. The task functions at the end wrap these methods for background
 * use and pass any result to a channel.
 */
#include "core/direct/endpoint.h"

#include <fmt/format.h>

#include "core/direct/answers.h"
#include "core/json/bind.h"

namespace direct {

namespace {

// The list at `url` read as T; nothing on any failure.
template <class T>
net::awaitable<std::optional<T>> read_list(const Endpoint& ep, std::string url, std::chrono::milliseconds timeout) {
  auto answer = co_await ep.send(http::Request::get(std::move(url)).time_out(timeout));
  // Statuses below 400 are not told apart here; whether the body parses as T then decides.
  if (!answer || (answer->status >= 400 && answer->status <= 599)) co_return std::nullopt;
  auto list = json::read_text<T>(answer->body);
  if (!list) co_return std::nullopt;
  co_return std::move(*list);
}

// An answer with a status alone: the SDP, the session and the id stay empty.
protocol::Outgoing::WhepAnswer bare(std::string rid, std::uint16_t status) {
  return {std::move(rid), status, std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace

Endpoint::Endpoint(runtime::BlockingPool pool, std::uint16_t api_port, std::uint16_t webrtc_port, std::string secret)
    : client_(std::make_shared<http::Client>(pool)),
      secret_(std::make_shared<const std::string>(std::move(secret))),
      api_port_(api_port),
      webrtc_port_(webrtc_port) {}

http::Request Endpoint::auth(http::Request request) const {
  request.basic_auth("local", *secret_).direct();
  return request;
}

std::string Endpoint::api_url(std::string_view target) const {
  return fmt::format("http://127.0.0.1:{}{}", api_port_, target);
}

net::awaitable<http::Outcome<http::Response>> Endpoint::send(http::Request request) const {
  auto client = client_;  // the client outlives this request even if the endpoint copy goes away
  co_return co_await client->send(auth(std::move(request)));
}

net::awaitable<protocol::Outgoing::WhepAnswer> Endpoint::offer(std::string rid, std::string path, std::string sdp,
                                                               std::chrono::milliseconds timeout) const {
  auto request = http::Request::post(fmt::format("http://127.0.0.1:{}/{}/whep", webrtc_port_, path));
  request.header("Content-Type", "application/sdp").bytes(std::move(sdp)).time_out(timeout);
  auto answer = co_await send(std::move(request));
  if (!answer) co_return bare(std::move(rid), 502);
  // Only 201 goes on to the headers. A 404, for example, comes back as `rid` with 404 and no
  // texts.
  if (answer->status != 201) co_return bare(std::move(rid), static_cast<std::uint16_t>(answer->status));

  // A missing header and an unusable one both leave their value empty and end in the same 502. A
  // 201 with a good Location but no id therefore reports no session.
  std::optional<std::string> session;
  if (auto location = answer->header("location"); location && printable_header(*location)) {
    session = session_from_location(*location);
  }
  std::optional<std::string> id;
  if (auto header = answer->header("id")) id = answer_id(*header);
  if (!session || !id) co_return bare(std::move(rid), 502);
  co_return protocol::Outgoing::WhepAnswer{std::move(rid), 201, answer->text(), std::move(session), std::move(id)};
}

net::awaitable<void> Endpoint::remove(std::string path, std::string session, std::chrono::milliseconds timeout) const {
  // The session becomes part of the URL, so it is checked before the request is built.
  if (!valid_session(session)) co_return;
  auto request = http::Request::del(fmt::format("http://127.0.0.1:{}/{}/whep/{}", webrtc_port_, path, session));
  (void)co_await send(std::move(request.time_out(timeout)));
}

net::awaitable<std::optional<Readers>> Endpoint::poll(std::string path, std::chrono::milliseconds timeout) const {
  auto paths = co_await read_list<PathList>(*this, api_url("/v3/paths/list?itemsPerPage=1000"), timeout);
  if (!paths) co_return std::nullopt;
  // The requests run one after the other, each with the full timeout, so a poll with the default 2
  // s can take about 4 s. The lists also show two slightly different moments.
  auto sessions = co_await read_list<SessionList>(*this, api_url("/v3/webrtcsessions/list?itemsPerPage=1000"), timeout);
  if (!sessions) co_return std::nullopt;
  co_return readers_from(stream_info(*paths, path), *sessions, path);
}

net::awaitable<void> offer_task(Endpoint endpoint, std::string path, std::string rid, std::string sdp,
                                runtime::Sender<protocol::Outgoing> out, std::chrono::milliseconds timeout) {
  auto answer = co_await endpoint.offer(std::move(rid), std::move(path), std::move(sdp), timeout);
  out.send(protocol::Outgoing{std::move(answer)});
}

net::awaitable<void> delete_task(Endpoint endpoint, std::string path, std::string session,
                                 std::chrono::milliseconds timeout) {
  // `remove` is a member coroutine and uses its endpoint while suspended; the copy in this task's
  // frame keeps that object alive until it ends.
  co_await endpoint.remove(std::move(path), std::move(session), timeout);
}

net::awaitable<void> poll_task(Endpoint endpoint, std::string path, runtime::Sender<protocol::Outgoing> out,
                               std::chrono::milliseconds timeout) {
  // A stream without readers still produces a message, so silence means the lists could not be
  // read.
  if (auto readers = co_await endpoint.poll(std::move(path), timeout)) out.send(readers->message());
}

}  // namespace direct
