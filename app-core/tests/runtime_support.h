// Helpers for tests of code running on the runtime.
#pragma once

#include "core/runtime/runtime.h"

#include <boost/asio/post.hpp>

#include <chrono>
#include <string>

#include "test_support/bounded_thread.h"
#include "test_support/poll.h"

namespace runtime_test {

namespace net = boost::asio;

// Lets other work queued on the current executor run first.
inline net::awaitable<void> yield() {
  auto ex = co_await net::this_coro::executor;
  co_await net::post(ex, net::use_awaitable);
}

// Yields until `done()` holds; false when it did not within `limit` of real time. Bounded by time, not by a
// count of passes: what it waits for may be another thread's work, which a busy machine can hold up for a while.
template <class Pred>
net::awaitable<bool> eventually(Pred done, std::chrono::milliseconds limit = test_support::kPatience) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) co_return done();
    co_await yield();
  }
  co_return true;
}

// Runs `work` on `rt` as block_on does, within `limit` of real time: work that never ends (it waits for a sender
// that never sends) fails the test and ends the program, as test_support::call_within does.
template <class T>
T block_within(runtime::Runtime& rt, net::awaitable<T> work, const std::string& what,
               std::chrono::milliseconds limit = test_support::kPatience) {
  return test_support::call_within([&rt, work = std::move(work)]() mutable { return rt.block_on(std::move(work)); },
                                   limit, what);
}

}  // namespace runtime_test
