// A plain thread of the media side (a frame pacer, a probe's feeder) owned by a coroutine.
#pragma once

#include <thread>
#include <utility>

#include "core/runtime/runtime.h"

namespace util {

/// Joined on the blocking pool (off the runtime's threads) when the owner gets to its orderly end; on any other exit
/// (an abort, an exception, the owning frame destroyed while suspended) it is detached, so a joinable thread never
/// ends the process. The thread's own stop check (a flag the owner sets first, or its broken pipe) must end it.
/// Move-only; used by one coroutine at a time.
class PooledThread {
 public:
  PooledThread() = default;
  explicit PooledThread(std::thread thread) : thread_(std::move(thread)) {}
  PooledThread(PooledThread&&) noexcept = default;
  PooledThread& operator=(PooledThread&& other) noexcept {
    let_go();
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~PooledThread() { let_go(); }

  /// The pool job owns the thread while it joins it, so an owner abandoned meanwhile leaves nothing joinable.
  net::awaitable<void> join(runtime::BlockingPool pool) {
    if (!thread_.joinable()) co_return;
    auto join_thread = [thread = std::move(thread_)]() mutable { thread.join(); };
    co_await runtime::spawn_blocking(pool, std::move(join_thread));
  }

 private:
  void let_go() {
    if (thread_.joinable()) thread_.detach();
  }

  std::thread thread_;
};

}  // namespace util
