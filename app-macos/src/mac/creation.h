// Session creation as the start-up sequence drives it: what one answer to the creation request comes to, and the
// attempts with back-off until one settles.
//
// Threads: `create` is one task; `attempt` and `warn` are called from it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/http/client.h"
#include "core/runtime/channel.h"
#include "core/runtime/clock.h"
#include "core/session/created.h"
#include "core/util/dispatch.h"
#include "core/util/result.h"

namespace creation {

/// What one creation attempt came to. Passive values.
struct Retry {
  std::string reason;
};
struct Rejected {};
struct Refused {
  std::string text;
};
/// CreateOutcome's alternatives by name, for a switch (`util::alternative`).
enum class CreateKind : std::size_t { created, retry, rejected, refused, last = refused };
using CreateOutcome =
    util::Alternatives<util::Case<CreateKind::created, session::Created>, util::Case<CreateKind::retry, Retry>,
                       util::Case<CreateKind::rejected, Rejected>, util::Case<CreateKind::refused, Refused>>;

/// The outcome of one answer (or of no answer) to the creation request.
CreateOutcome classify(const http::Outcome<http::Response>& answer);

/// A quit request (or the quit channel closed) during a back-off wait.
struct Quit {};
/// Settled's alternatives by name, for a switch (`util::alternative`).
enum class SettledKind : std::size_t { created, rejected, refused, quit, last = quit };
using Settled =
    util::Alternatives<util::Case<SettledKind::created, session::Created>, util::Case<SettledKind::rejected, Rejected>,
                       util::Case<SettledKind::refused, Refused>, util::Case<SettledKind::quit, Quit>>;

/// Runs `attempt` until it gives anything but Retry. After the n-th retry (n from 0) it warns "Server unreachable
/// ({}); trying again in {} s (attempt {})" and waits `session::backoff(n)` on `clock`, or until `quit` yields.
/// `attempt`, `clock`, `quit` and `warn` must outlive the call.
boost::asio::awaitable<Settled> create(const std::function<boost::asio::awaitable<CreateOutcome>()>& attempt,
                                       runtime::Clock& clock, runtime::Receiver<util::Unit>& quit,
                                       const std::function<void(std::string_view)>& warn);

}  // namespace creation
