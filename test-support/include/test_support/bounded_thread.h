// A test's own thread, or a future, whose end is awaited with a limit, so a fault that keeps it running fails the
// test with a message instead of hanging the whole run. For test binaries only (it reports through GoogleTest).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace test_support {

namespace detail {
// Fails the running test with a message and ends the process: what was awaited may still use the test's objects.
[[noreturn]] inline void give_up(const std::string& what, std::chrono::milliseconds limit) {
  ADD_FAILURE() << what << " did not end within " << limit.count() << " ms; ending the test program";
  std::fflush(stdout);
  std::fflush(stderr);
  std::abort();
}
}  // namespace detail

/// The value of `f` once it is ready within `limit`; otherwise fails and ends the process, as `join_within` does.
template <class T>
T get_within(std::future<T>& f, std::chrono::milliseconds limit, const std::string& what) {
  if (f.wait_for(limit) != std::future_status::ready) detail::give_up(what, limit);
  return f.get();
}

/// The value of `f()`, a blocking call with no limit of its own (a receive, a join, a wait for a runtime's
/// work), made on a thread of its own and awaited as `get_within` awaits a future.
template <class F>
auto call_within(F f, std::chrono::milliseconds limit, const std::string& what) {
  auto done = std::async(std::launch::async, std::move(f));
  return get_within(done, limit, what);
}

/// Runs `f` on a thread of its own. `join_within` waits for its end; a thread still running at the limit is a
/// failure and ends the process, since the thread may still use the test's objects (detaching it would let it
/// touch them after they are gone). Destroying a joinable one joins it within `kDefaultLimit`. Used by one
/// test thread at a time.
class BoundedThread {
 public:
  static constexpr std::chrono::seconds kDefaultLimit{30};

  BoundedThread() = default;
  template <class F>
  explicit BoundedThread(F f, std::string what = "the test's thread") : what_(std::move(what)) {
    auto done = std::make_shared<std::promise<void>>();
    ended_ = done->get_future();
    thread_ = std::thread([f = std::move(f), done]() mutable {
      f();
      done->set_value();
    });
  }
  BoundedThread(BoundedThread&&) noexcept = default;
  BoundedThread& operator=(BoundedThread&& other) noexcept {
    if (this != &other) {
      if (joinable()) join_within(kDefaultLimit);
      thread_ = std::move(other.thread_);
      ended_ = std::move(other.ended_);
      what_ = std::move(other.what_);
    }
    return *this;
  }
  ~BoundedThread() {
    if (joinable()) join_within(kDefaultLimit);
  }

  bool joinable() const { return thread_.joinable(); }

  // Whether it ended within `limit`; then it is joined. Otherwise leaves it running: the caller decides.
  bool ended_within(std::chrono::milliseconds limit) {
    if (!joinable()) return true;
    if (ended_.wait_for(limit) != std::future_status::ready) return false;
    thread_.join();
    return true;
  }

  // Joins the thread if it ends within `limit`; otherwise fails with a message and ends the process.
  void join_within(std::chrono::milliseconds limit) {
    if (!ended_within(limit)) detail::give_up(what_, limit);
  }

 private:
  std::thread thread_;
  std::future<void> ended_;
  std::string what_;
};

}  // namespace test_support
