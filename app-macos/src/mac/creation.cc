/*
 * Sorts answers to the creation request into outcomes and repeats the attempt until one is final.
 * Only Retry keeps the loop in create going; the other outcomes are handed on as the settled
 * result. A quit request ends it too, but only during the wait between two attempts.
 */
#include "mac/creation.h"

#include <cstdint>

#include <fmt/format.h>

#include "core/json/bind.h"
#include "core/runtime/select.h"
#include "core/session/backoff.h"
#include "core/util/dispatch.h"

namespace creation {

namespace net = boost::asio;

namespace {

// The back-off wait's inputs, in the order of its arms (each named beside it, `runtime::as`).
struct BackOffWait {
  enum Input : std::size_t { delay, quit, last = quit };
};

}  // namespace

CreateOutcome classify(const http::Outcome<http::Response>& answer) {
  if (!answer.ok()) return Retry{answer.error().message};
  const auto& response = answer.value();
  switch (response.status) {
    case 201: {
      auto created = json::read_text<session::Created>(response.body);
      // A body that does not decode is retried, while one that decodes but is not well formed ends
      // the attempts.
      if (!created.ok()) return Retry{fmt::format("error decoding response body: {}", created.error().text())};
      if (!session::well_formed(created.value())) return Refused{"The server sent an invalid session."};
      return created.value();
    }
    case 401:
      return Rejected{};
    case 429:
    // Both statuses are final, with no back-off; the server's own message is used when the body
    // decodes and carries one.
    case 503: {
      auto body = json::read_text<session::ErrorBody>(response.body);
      if (body.ok() && body.value().message) return Refused{*body.value().message};
      return Refused{"The server refused the stream."};
    }
    default:
      // Any other status is retried, so a 500 gives the reason "HTTP 500".
      return Retry{fmt::format("HTTP {}", response.status)};
  }
}

net::awaitable<Settled> create(const std::function<net::awaitable<CreateOutcome>()>& attempt, runtime::Clock& clock,
                               runtime::Receiver<util::Unit>& quit,
                               const std::function<void(std::string_view)>& warn) {
  for (std::uint32_t n = 0;; ++n) {
    auto sending = attempt();
    auto outcome = co_await std::move(sending);
    switch (util::alternative<CreateKind>(outcome)) {
      case CreateKind::created:
        co_return std::get<session::Created>(std::move(outcome));
      case CreateKind::rejected:
        co_return Rejected{};
      case CreateKind::refused:
        co_return std::get<Refused>(std::move(outcome));
      case CreateKind::retry:
        break;  // backs off below
    }
    const auto& retry = std::get<Retry>(outcome);
    const auto delay = session::backoff(n);
    // n counts from 0 and the text from 1: the first failure waits backoff(0) and reports attempt
    // 1.
    warn(fmt::format("Server unreachable ({}); trying again in {} s (attempt {})", retry.reason, delay.count(),
                     n + 1));
    // The arms must keep the order of BackOffWait::Input, because the fired index is read back
    // through it. The quit channel is read nowhere else in the loop, so a running attempt is not
    // interrupted.
    auto waiting = runtime::select(runtime::as<BackOffWait::delay>(runtime::until(clock, clock.now() + delay)),
                                   runtime::as<BackOffWait::quit>(runtime::recv_or_end(quit)));
    auto fired = co_await std::move(waiting);
    if (util::alternative<BackOffWait::Input>(fired) == BackOffWait::quit) co_return Quit{};
  }
}

}  // namespace creation
