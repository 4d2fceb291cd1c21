// The time the control channel's transport reads and waits on, so that its time-outs can run on a manual clock.
//
// Threads: `now` from any thread; `sleep_until` from any coroutine. Implementations outlive every wait on them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace session {

namespace net = boost::asio;

/// A monotonic clock with a cancellable wait.
class TimeSource {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~TimeSource() = default;
  virtual time_point now() const = 0;
  // Returns once now() >= at; throws system_error(operation_aborted) when the coroutine is cancelled.
  virtual net::awaitable<void> sleep_until(time_point at) = 0;
};

/// std::chrono::steady_clock with asio timers.
class SteadyTimeSource final : public TimeSource {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  net::awaitable<void> sleep_until(time_point at) override;
};

}  // namespace session
