// One created session from start to end: the control channel kept open with reconnection and back-off, the
// service's and the front end's requests applied to the engine's state, and quitting.
//
// Threads: runs in the one task the shell awaits; the App it builds is touched by that task alone.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/app/app.h"

namespace app {

/// What the shell does after a session (see `run_session`).
enum class SessionEnd : std::uint8_t {
  leave = 0,     // quit handled, or ended "app_closed"
  renew = 1,     // closed 4401/4404, or ended for another reason: a new session with the same invite
  revoked = 2,   // ended "invite_revoked": ask for a new invite
  replaced = 3,  // closed 4409 on an established channel, or ended "replaced"
};

/// The code an `ended` notice gives, by its reason (compared exactly).
SessionEnd end_for_reason(std::string_view reason);

// Runs the session until it ends and says what the shell does next. A value on `quit`, or its closing, ends it.
// `env`, `quit` and everything `machine` refers to outlive the call.
net::awaitable<SessionEnd> run_session(session::Created created, protocol::Inventory inventory,
                                         protocol::StreamConfig config, const Env& env,
                                         std::shared_ptr<platform::Job> job, runtime::Receiver<util::Unit>& quit,
                                         control::Control control, Machine machine);

}  // namespace app
