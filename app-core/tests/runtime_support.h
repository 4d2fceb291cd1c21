// Helpers for tests of code running on the runtime.
#pragma once

#include "core/runtime/runtime.h"

#include <boost/asio/post.hpp>

namespace runtime_test {

namespace net = boost::asio;

// Lets other work queued on the current executor run first.
inline net::awaitable<void> yield() {
  auto ex = co_await net::this_coro::executor;
  co_await net::post(ex, net::use_awaitable);
}

// Yields until `done()` holds; false when it did not within a bounded number of passes.
template <class Pred>
net::awaitable<bool> eventually(Pred done, int passes = 100000) {
  for (int i = 0; i < passes; ++i) {
    if (done()) co_return true;
    co_await yield();
  }
  co_return done();
}

}  // namespace runtime_test
