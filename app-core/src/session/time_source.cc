/*
 * Waits on a timer in the coroutine's own frame and executor; a past `at` completes without delay.
 */
#include "session/time_source.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace session {

net::awaitable<void> SteadyTimeSource::sleep_until(time_point at) {
  net::steady_timer timer(co_await net::this_coro::executor, at);
  co_await timer.async_wait(net::use_awaitable);
}

}  // namespace session
