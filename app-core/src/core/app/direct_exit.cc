/*
 * Turns the end of a held MediaMTX into one awaitable string; with none held it waits on a timer
 * set to the latest possible time, so callers can await it in both cases.
 */
#include "core/app/direct_exit.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace app {

namespace net = boost::asio;

boost::asio::awaitable<std::string> direct_exit(std::optional<direct::Direct>& running) {
  if (!running) {
    net::steady_timer never(co_await net::this_coro::executor, net::steady_timer::time_point::max());
    auto [ec] = co_await never.async_wait(net::as_tuple(net::use_awaitable));
    throw boost::system::system_error(ec ? ec : net::error::operation_aborted);
  }
  co_await running->exited();
  // Read only after the exit, when the output can settle.
  co_return co_await running->settled_output();
}

}  // namespace app
