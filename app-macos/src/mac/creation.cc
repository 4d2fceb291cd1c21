#include "mac/creation.h"

#include <cstdint>

#include <fmt/format.h>

#include "core/json/bind.h"
#include "core/runtime/select.h"
#include "core/session/backoff.h"

namespace creation {

namespace net = boost::asio;

CreateOutcome classify(const http::Outcome<http::Response>& answer) {
  if (!answer.ok()) return Retry{answer.error().message};
  const auto& response = answer.value();
  switch (response.status) {
    case 201: {
      auto created = json::read_text<session::Created>(response.body);
      if (!created.ok()) return Retry{fmt::format("error decoding response body: {}", created.error().text())};
      if (!session::well_formed(created.value())) return Refused{"The server sent an invalid session."};
      return created.value();
    }
    case 401:
      return Rejected{};
    case 429:
    case 503: {
      auto body = json::read_text<session::ErrorBody>(response.body);
      if (body.ok() && body.value().message) return Refused{*body.value().message};
      return Refused{"The server refused the stream."};
    }
    default:
      return Retry{fmt::format("HTTP {}", response.status)};
  }
}

net::awaitable<Settled> create(const std::function<net::awaitable<CreateOutcome>()>& attempt, runtime::Clock& clock,
                               runtime::Receiver<util::Unit>& quit,
                               const std::function<void(std::string_view)>& warn) {
  for (std::uint32_t n = 0;; ++n) {
    auto sending = attempt();
    auto outcome = co_await std::move(sending);
    if (auto* created = std::get_if<session::Created>(&outcome)) co_return std::move(*created);
    if (auto* refused = std::get_if<Refused>(&outcome)) co_return std::move(*refused);
    if (std::holds_alternative<Rejected>(outcome)) co_return Rejected{};
    const auto& retry = std::get<Retry>(outcome);
    const auto delay = session::backoff(n);
    warn(fmt::format("Server unreachable ({}); trying again in {} s (attempt {})", retry.reason, delay.count(),
                     n + 1));
    auto waiting = runtime::select(runtime::until(clock, clock.now() + delay), runtime::recv_or_end(quit));
    auto fired = co_await std::move(waiting);
    if (fired.index() == 1) co_return Quit{};
  }
}

}  // namespace creation
