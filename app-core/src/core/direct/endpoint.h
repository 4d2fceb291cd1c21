// HTTP access to one local MediaMTX: its API and WHEP listener on 127.0.0.1, basic authentication as user
// "local", never through a proxy; and the background tasks that talk to it for the service: the WHEP offer and
// delete relays and the readers poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/direct/answers.h"
#include "core/http/client.h"
#include "core/protocol/messages.h"
#include "core/runtime/channel.h"
#include "core/runtime/runtime.h"

namespace direct {

namespace net = boost::asio;
using namespace std::chrono_literals;

/// Everything needed to talk to one MediaMTX. Cheap to copy: copies share the client and the secret. Copies may
/// be used by several tasks at once; each request runs on the blocking pool given at construction.
class Endpoint {
 public:
  Endpoint(runtime::BlockingPool pool, std::uint16_t api_port, std::uint16_t webrtc_port, std::string secret);

  /// The request with basic authentication (user "local", the secret) and no proxy.
  http::Request auth(http::Request request) const;

  std::uint16_t api_port() const { return api_port_; }
  std::uint16_t webrtc_port() const { return webrtc_port_; }

  /// "http://127.0.0.1:{api port}{target}"; `target` begins with "/".
  std::string api_url(std::string_view target) const;

  /// Sends an authenticated request.
  net::awaitable<http::Outcome<http::Response>> send(http::Request request) const;

  /// Posts the SDP offer to "/{path}/whep" and turns MediaMTX's answer into a "whep_answer" for `rid`: 201 with
  /// the SDP answer, the session (last segment of Location) and the "id" header when all three are usable; 502
  /// when there was no answer or one of the three is missing; any other status forwarded without texts.
  net::awaitable<protocol::Outgoing::WhepAnswer> offer(std::string rid, std::string path, std::string sdp,
                                                       std::chrono::milliseconds timeout = 8s) const;

  /// Sends DELETE "/{path}/whep/{session}"; the answer or failure is ignored. Does nothing (no request) when
  /// `session` is not a valid WHEP session id.
  net::awaitable<void> remove(std::string path, std::string session, std::chrono::milliseconds timeout = 5s) const;

  /// Reads the path list and the WebRTC session list (one page of 1000 each) and gives the stream's readers;
  /// nothing when either request fails, answers 400 to 599, or its body is not a valid list.
  net::awaitable<std::optional<Readers>> poll(std::string path, std::chrono::milliseconds timeout = 2s) const;

 private:
  std::shared_ptr<http::Client> client_;
  std::shared_ptr<const std::string> secret_;
  std::uint16_t api_port_;
  std::uint16_t webrtc_port_;
};

// The background tasks. Each takes its own copy of the endpoint, never touches the engine's state, and reports only
// through its sender (a message for a main loop that is gone is dropped).

/// Sends exactly one "whep_answer" for `rid` (see `Endpoint::offer`).
net::awaitable<void> offer_task(Endpoint endpoint, std::string path, std::string rid, std::string sdp,
                                runtime::Sender<protocol::Outgoing> out, std::chrono::milliseconds timeout = 8s);

/// Ends one WHEP session; sends nothing.
net::awaitable<void> delete_task(Endpoint endpoint, std::string path, std::string session,
                                 std::chrono::milliseconds timeout = 5s);

/// Sends at most one "readers" message; nothing when MediaMTX could not be read.
net::awaitable<void> poll_task(Endpoint endpoint, std::string path, runtime::Sender<protocol::Outgoing> out,
                               std::chrono::milliseconds timeout = 2s);

}  // namespace direct
