// Runs one coroutine on a test's io_context, bounded in time.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>

#include "test_support/poll.h"

namespace testing_support {

namespace net = boost::asio;

/// co_spawn with a future needs a default-constructible result; util::Result is not.
template <class T>
net::awaitable<std::optional<T>> as_optional(net::awaitable<T> task) {
  co_return co_await std::move(task);
}

/// Drives `io` until `task` completes or `limit` passes (then throws). Other work on `io` keeps its place.
template <class T>
T run_until_done(net::io_context& io, net::awaitable<T> task,
                 std::chrono::milliseconds limit = test_support::kPatience) {
  auto future = net::co_spawn(io, as_optional(std::move(task)), net::use_future);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("task did not finish in time");
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return *future.get();
}

/// Drives `io` until it runs out of work (all detached tasks ended) or `limit` passes; true when it ran out.
inline bool drain(net::io_context& io, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  io.restart();
  io.run_for(limit);
  return io.stopped();
}

}  // namespace testing_support
