// The clock the engine's timers run on: the real steady clock, or a manual one that tests advance by hand.
//
// Threads: `now` and the waits may be used from any task; ManualClock::advance from any thread.
#pragma once

#include "core/runtime/park.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace runtime {

namespace net = boost::asio;

/// A monotonic clock with timers. Implementations must outlive every wait on them.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  using Handler = net::any_completion_handler<void(boost::system::error_code)>;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;

  // Waits (signature void(error_code)) until now() >= at; operation_aborted when cancelled through the handler's
  // cancellation slot.
  template <class Token>
  auto async_wait_until(time_point at, Token&& token) {
    return net::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, time_point when) {
          auto ex = detail::executor_of(handler);
          start_wait(std::move(ex), when, Handler(std::move(handler)));
        },
        token, at);
  }

  // Throw system_error(operation_aborted) when cancelled.
  net::awaitable<void> sleep_until(time_point at);
  net::awaitable<void> sleep_for(duration d);

 protected:
  // `ex` is the handler's own executor, on which timers for it are made.
  virtual void start_wait(net::any_io_executor ex, time_point at, Handler handler) = 0;
};

/// std::chrono::steady_clock with asio timers.
class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }

 protected:
  void start_wait(net::any_io_executor ex, time_point at, Handler handler) override;
};

// The process-wide real clock.
Clock& steady_clock();

/// The moment on a clock by which something must be done. Passive value; the clock outlives it.
class Deadline {
 public:
  Deadline(Clock& clock, Clock::time_point at) : clock_(&clock), at_(at) {}
  static Deadline after(Clock& clock, Clock::duration d) { return Deadline(clock, clock.now() + d); }

  Clock& clock() const { return *clock_; }
  Clock::time_point at() const { return at_; }
  bool passed() const { return clock_->now() >= at_; }

 private:
  Clock* clock_;
  Clock::time_point at_;
};

/// A clock that moves only when told. Waits resume on their own executors when `advance` reaches them.
class ManualClock final : public Clock {
 public:
  ManualClock();
  time_point now() const override;

  // Moves time forward by `d` and wakes the waits now due, earliest deadline first.
  void advance(duration d);

  // Number of waits not yet due (lets a test see that a task has parked on this clock).
  std::size_t sleepers() const;

  // The deadlines of the waits not yet due, earliest first (lets a test see which limits a task is waiting on).
  std::vector<time_point> deadlines() const;

 protected:
  void start_wait(net::any_io_executor ex, time_point at, Handler handler) override;

 private:
  struct State {
    mutable std::mutex mu;
    detail::ParkingLot lot;
    time_point now;
  };
  std::shared_ptr<State> st_;
};

}  // namespace runtime
