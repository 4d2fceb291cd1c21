/*
 * Runs each MediaMTX request as its own coroutine and passes a result, where there is one, to the
 * sender. Parameters are taken by value because the coroutine's frame must own them while it is
 * suspended.
 */
#include "core/direct/relay.h"

namespace direct {

net::awaitable<void> offer_task(Endpoint endpoint, std::string path, std::string rid, std::string sdp,
                                runtime::Sender<protocol::Outgoing> out, std::chrono::milliseconds timeout) {
  auto answer = co_await endpoint.offer(std::move(rid), std::move(path), std::move(sdp), timeout);
  out.send(protocol::Outgoing{std::move(answer)});
}

net::awaitable<void> delete_task(Endpoint endpoint, std::string path, std::string session,
                                 std::chrono::milliseconds timeout) {
  co_await endpoint.remove(std::move(path), std::move(session), timeout);
}

net::awaitable<void> poll_task(Endpoint endpoint, std::string path, runtime::Sender<protocol::Outgoing> out,
                               std::chrono::milliseconds timeout) {
  // An empty result sends nothing, so a failed poll is not mistaken for a stream without readers.
  if (auto readers = co_await endpoint.poll(std::move(path), timeout)) out.send(readers->message());
}

}  // namespace direct
