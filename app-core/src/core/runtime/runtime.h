// The async runtime: one io_context for network and process I/O served by worker threads, plus a blocking pool.
//
// Threads: every member may be called from any thread, except that `block_on` must not be called from a worker.
// Destruction stops the workers and the pool and destroys what is still waiting; tasks must not outlive it.
#pragma once

#include "core/runtime/task.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

namespace runtime {

namespace net = boost::asio;

using BlockingPool = net::thread_pool::executor_type;

namespace detail {
template <class R>
struct BlockingJob {
  template <class Handler, class F>
  void operator()(Handler handler, BlockingPool pool, F fn) const {
    auto work = net::prefer(executor_of(handler), net::execution::outstanding_work.tracked);
    net::post(pool, [handler = std::move(handler), work = std::move(work), fn = std::move(fn)]() mutable {
      std::exception_ptr error;
      std::optional<Value<R>> result;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          result.emplace();
        } else {
          result.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      net::post(work, [handler = std::move(handler), error, result = std::move(result)]() mutable {
        std::move(handler)(error, std::move(result));
      });
    });
  }
};
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result; an exception from
// `fn` is rethrown in the caller. Not cancellable: a cancelled caller still waits for `fn` to return.
template <class F, class R = std::invoke_result_t<F>>
net::awaitable<R> spawn_blocking(BlockingPool pool, F fn) {
  using Result = std::optional<Value<R>>;
  detail::BlockingJob<R> job;
  Result r = co_await net::async_initiate<decltype(net::use_awaitable), void(std::exception_ptr, Result)>(
      job, net::use_awaitable, pool, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*r);
}

namespace detail {
// Sets the stop flag of a blocking job when the awaiting task is cancelled.
struct StopOnCancel {
  std::shared_ptr<std::atomic<bool>> stop;
  void operator()(net::cancellation_type_t) const { *stop = true; }
};

template <class R>
struct StoppableJob {
  template <class Handler, class F>
  void operator()(Handler handler, BlockingPool pool, F fn) const {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto slot = net::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<StopOnCancel>(StopOnCancel{stop});
    auto work = net::prefer(executor_of(handler), net::execution::outstanding_work.tracked);
    net::post(pool, [handler = std::move(handler), work = std::move(work), fn = std::move(fn), stop]() mutable {
      std::exception_ptr error;
      std::optional<R> result;
      try {
        result.emplace(fn(static_cast<const std::atomic<bool>&>(*stop)));
      } catch (...) {
        error = std::current_exception();
      }
      // The slot is cleared on the task's own executor, where cancellation is emitted.
      net::post(work, [handler = std::move(handler), error, result = std::move(result)]() mutable {
        net::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(error, std::move(result));
      });
    });
  }
};
}  // namespace detail

// The operation under spawn_blocking_stoppable, for any completion token (to race it in a parallel group):
// completes with (the exception `fn` threw, or none; its value, or none) on the handler's executor, and only once
// `fn` has returned; cancelling it (any type) sets `stop`.
template <class F, class Token, class R = std::invoke_result_t<F, const std::atomic<bool>&>>
auto async_blocking_stoppable(BlockingPool pool, F fn, Token&& token) {
  return net::async_initiate<Token, void(std::exception_ptr, std::optional<R>)>(
      detail::StoppableJob<R>{}, token, pool, std::move(fn));
}

// Like spawn_blocking, for work that can stop early: `fn(const std::atomic<bool>& stop)` runs on the pool, and
// `stop` becomes true when the awaiting task is cancelled. The caller still resumes only once `fn` has returned,
// with whatever it returned. REQUIRES: fn returns a value (not void).
template <class F, class R = std::invoke_result_t<F, const std::atomic<bool>&>>
net::awaitable<R> spawn_blocking_stoppable(BlockingPool pool, F fn) {
  std::optional<R> r = co_await async_blocking_stoppable(pool, std::move(fn), net::use_awaitable);
  co_return std::move(*r);
}

/// Where failures of detached tasks and of worker threads go: a function that shows and reports the failure's
/// text (windowed mode's failure hook), instead of the plain line on standard error. Set once at start-up; safe
/// to call from any thread.
using FailureReport = void (*)(std::string_view text);
void set_failure_report(FailureReport report);

/// Runs `io` on the calling thread until it stops; an exception escaping a handler is reported with `what` as
/// the label and the thread goes on serving.
void serve(net::io_context& io, const char* what);

/// Owns the io_context, its worker threads and the blocking pool.
class Runtime {
 public:
  // REQUIRES: workers >= 1, blocking_threads >= 1.
  explicit Runtime(unsigned workers = 2, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  net::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool blocking() { return pool_.get_executor(); }

  template <class F>
  auto spawn_blocking(F fn) {
    return runtime::spawn_blocking(blocking(), std::move(fn));
  }

  // Runs `work` as a task and blocks the calling thread until it ends; gives its value or rethrows.
  template <class T>
  T block_on(net::awaitable<T> work) {
    auto promise = std::make_shared<std::promise<T>>();
    auto done = promise->get_future();
    spawn(executor(), fulfil(promise, std::move(work))).detach();
    return done.get();
  }

 private:
  template <class T>
  static net::awaitable<void> fulfil(std::shared_ptr<std::promise<T>> promise, net::awaitable<T> work) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
        promise->set_value();
      } else {
        T v = co_await std::move(work);
        promise->set_value(std::move(v));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  net::io_context io_;
  net::thread_pool pool_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace runtime
