// An unbounded queue that carries the transport's events from its reader to the one task that consumes them.
//
// Threads: `push` from any thread, never blocks; `pop` from one task at a time. A cancelled `pop` takes nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>

namespace session {

namespace net = boost::asio;

/// Shared by its producer and consumer (hold it by shared_ptr so a late push finds it alive).
template <class T>
class EventQueue {
 public:
  explicit EventQueue(net::any_io_executor ex) : channel_(std::move(ex), SIZE_MAX) {}

  // With unlimited capacity the channel never refuses an item.
  void push(T item) { channel_.try_send(boost::system::error_code{}, std::move(item)); }

  net::awaitable<T> pop() { co_return co_await channel_.async_receive(net::use_awaitable); }

 private:
  net::experimental::concurrent_channel<void(boost::system::error_code, T)> channel_;
};

}  // namespace session
