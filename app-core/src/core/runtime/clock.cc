#include "core/runtime/clock.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

net::awaitable<void> Clock::sleep_until(time_point at) { co_await async_wait_until(at, net::use_awaitable); }

net::awaitable<void> Clock::sleep_for(duration d) { co_await async_wait_until(now() + d, net::use_awaitable); }

void SteadyClock::start_wait(net::any_io_executor ex, time_point at, Handler handler) {
  auto slot = net::get_associated_cancellation_slot(handler);
  auto timer = std::make_shared<net::steady_timer>(ex, at);
  auto& t = *timer;
  // The timer lives as long as its wait; the handler's executor and cancellation slot carry over.
  t.async_wait(net::bind_cancellation_slot(
      slot, net::bind_executor(ex, [timer = std::move(timer), h = std::move(handler)](
                                       boost::system::error_code ec) mutable { std::move(h)(ec); })));
}

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

// Starts well away from the epoch so that "now minus a while" never underflows in tests.
ManualClock::ManualClock() : st_(std::make_shared<State>()) { st_->now = time_point(std::chrono::hours(1000)); }

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(st_->mu);
  return st_->now;
}

void ManualClock::advance(duration d) {
  std::lock_guard lock(st_->mu);
  st_->now += d;
  st_->lot.wake_due(st_->now);
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(st_->mu);
  return st_->lot.size();
}

std::vector<Clock::time_point> ManualClock::deadlines() const {
  std::lock_guard lock(st_->mu);
  return st_->lot.keys();
}

void ManualClock::start_wait(net::any_io_executor ex, time_point at, Handler handler) {
  auto due = [at](State& s) { return s.now >= at; };
  detail::ParkUnless<State, decltype(due)>{st_, due, at}(std::move(ex), std::move(handler));
}

}  // namespace runtime
