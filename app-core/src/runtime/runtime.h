// The async runtime: one io_context for network and process I/O served by worker threads, plus a blocking pool.
//
// Threads: every member may be called from any thread, except that `block_on` must not be called from a worker.
// Destruction stops the workers and the pool and destroys what is still waiting; tasks must not outlive it.
#pragma once

#include "runtime/task.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>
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
      std::optional<Stored<R>> result;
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
  using Result = std::optional<detail::Stored<R>>;
  Result r = co_await net::async_initiate<decltype(net::use_awaitable), void(std::exception_ptr, Result)>(
      detail::BlockingJob<R>{}, net::use_awaitable, pool, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*r);
}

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
