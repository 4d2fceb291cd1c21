// The background tasks of Direct mode that talk to MediaMTX for the service: the WHEP offer and delete relays and
// the readers poll. Each takes its own copy of the endpoint, never touches the engine's state, and reports only
// through the sender (a message for a main loop that is gone is dropped).
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/direct/endpoint.h"
#include "core/protocol/messages.h"
#include "core/runtime/channel.h"

namespace direct {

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
