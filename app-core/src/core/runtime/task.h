// Spawned tasks with handles that abort them when dropped.
//
// Each task runs on a strand of the executor it is given, so its steps never run in parallel with each other.
// Threads: a handle belongs to one task or thread at a time; `abort` and the destructor may run on any thread.
// REQUIRES: handles and tasks end before the io_context they run on is destroyed.
#pragma once

#include "core/runtime/clock.h"
#include "core/util/result.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cassert>
#include <exception>
#include <optional>
#include <type_traits>

namespace runtime {

namespace net = boost::asio;

// What a task or blocking job of result type T gives as a value: T itself, or util::Unit for void.
template <class T>
using Value = std::conditional_t<std::is_void_v<T>, util::Unit, T>;

namespace detail {

template <class T>
struct TaskState {
  explicit TaskState(net::any_io_executor ex) : strand(net::make_strand(ex)) {}
  std::mutex mu;
  ParkingLot lot;
  net::strand<net::any_io_executor> strand;
  net::cancellation_signal signal;  // touched on the strand only
  bool done = false;
  bool taken = false;
  bool detached = false;
  std::optional<Value<T>> value;
  std::exception_ptr error;

  // Marks the task done with `e` and wakes its waiters. Gives the failure to report: the task's, when it was
  // detached before this, else none (a detach after this sees `done` and reports itself). The decision is taken
  // in the same critical section that sets `done`, so no detach can fall between the two and be missed by both.
  std::exception_ptr finish(std::exception_ptr e) {
    std::lock_guard lock(mu);
    done = true;
    error = std::move(e);
    lot.wake_all();
    return detached ? error : nullptr;
  }
};

template <class T>
net::awaitable<void> run_into(std::shared_ptr<TaskState<T>> st, net::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    st->value.emplace();
  } else {
    T v = co_await std::move(work);
    st->value.emplace(std::move(v));
  }
}

void report_detached_failure(std::exception_ptr e);

// Asks the task to stop at its next wait: emits terminal cancellation on the task's strand.
template <class T>
void abort(const std::shared_ptr<TaskState<T>>& st) {
  net::post(st->strand, [st] {
    {
      std::lock_guard lock(st->mu);
      if (st->done) return;
    }
    st->signal.emit(net::cancellation_type::terminal);
  });
}

}  // namespace detail

/// Handle of a spawned task producing T. Move-only. Destroying or reassigning a handle aborts its task unless it
/// was detached. An empty (default or moved-from) handle does nothing.
template <class T = void>
class [[nodiscard]] Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      abort();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~Task() { abort(); }

  explicit operator bool() const { return st_ != nullptr; }

  // Asks the task to stop: its current wait ends with operation_aborted. It does not wait for the end.
  void abort() {
    if (st_) detail::abort(st_);
  }

  // Lets the task run on unwatched; the handle becomes empty. A failure of a detached task is printed.
  void detach();

  // True once the result was taken (by join, join_for, take or a select arm).
  bool is_taken() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return st_->taken;
  }

  bool is_finished() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return st_->done;
  }

  // Waits for the end and gives the task's value or rethrows its exception (an aborted task throws
  // system_error(operation_aborted)). Once only. A cancelled join leaves the task running and the result unread.
  net::awaitable<T> join() {
    assert(st_);
    co_await async_wait(net::use_awaitable);
    co_return take();
  }

  // Like join, but gives up when `deadline` passes (at once if it has passed and the task has not ended): then
  // the task is aborted and nullopt returned at once, without waiting for the task to end.
  net::awaitable<std::optional<Value<T>>> join_until(Deadline deadline);
  net::awaitable<std::optional<Value<T>>> join_for(Clock::duration d, Clock& clock = steady_clock()) {
    return join_until(Deadline::after(clock, d));
  }

  // Waits (signature void(error_code)) for the end without taking the result.
  template <class Token>
  auto async_wait(Token&& token) {
    assert(st_);
    auto done = [](detail::TaskState<T>& s) { return s.done; };
    return detail::async_park(st_, done, std::forward<Token>(token));
  }

  // The value (or the exception, rethrown) of a finished task. REQUIRES: is_finished(), not yet taken.
  T take() {
    assert(st_);
    std::unique_lock lock(st_->mu);
    assert(st_->done && !st_->taken);
    st_->taken = true;
    if (st_->error) std::rethrow_exception(st_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*st_->value);
  }

 private:
  template <class U>
  friend Task<U> spawn(net::any_io_executor ex, net::awaitable<U> work);
  explicit Task(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  std::shared_ptr<detail::TaskState<T>> st_;
};

// The executor under the strands `ex` sits on. A task or strand that is independent of the one starting it
// belongs there: a strand made over a task's strand is serialised with that task, and each of its handlers passes
// through both strands' queues.
inline net::any_io_executor base_executor(net::any_io_executor ex) {
  while (const auto* strand = ex.target<net::strand<net::any_io_executor>>()) ex = strand->get_inner_executor();
  return ex;
}

// Starts `work` on a new strand of `ex`.
template <class T>
Task<T> spawn(net::any_io_executor ex, net::awaitable<T> work) {
  auto st = std::make_shared<detail::TaskState<T>>(ex);
  net::co_spawn(st->strand, detail::run_into(st, std::move(work)),
                net::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                  if (auto failure = st->finish(std::move(e))) detail::report_detached_failure(failure);
                }));
  return Task<T>(std::move(st));
}

// Starts `work` with nobody watching; a failure is printed.
inline void spawn_detached(net::any_io_executor ex, net::awaitable<void> work) { spawn(ex, std::move(work)).detach(); }

template <class T>
void Task<T>::detach() {
  if (!st_) return;
  std::exception_ptr failure;  // reported outside the lock, as the completion handler does
  {
    std::lock_guard lock(st_->mu);
    st_->detached = true;
    if (st_->done) failure = st_->error;
  }
  st_.reset();
  if (failure) detail::report_detached_failure(failure);
}

template <class T>
net::awaitable<std::optional<Value<T>>> Task<T>::join_until(Deadline deadline) {
  if (!deadline.passed()) {
    auto ex = co_await net::this_coro::executor;
    // Race the end of the task against the clock; whichever wins cancels the other wait. The waits are bound to
    // this task's executor: parallel_group's own handlers carry none.
    auto [order, ended, timed_out] =
        co_await net::experimental::make_parallel_group(
            net::bind_executor(ex, async_wait(net::deferred)),
            net::bind_executor(ex, deadline.clock().async_wait_until(deadline.at(), net::deferred)))
            .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
    (void)timed_out;
    if (order[0] != 0 || ended) {
      abort();
      co_return std::nullopt;
    }
  } else if (!is_finished()) {
    abort();
    co_return std::nullopt;
  }
  if constexpr (std::is_void_v<T>) {
    take();
    co_return util::Unit{};
  } else {
    co_return take();
  }
}

// Runs `work` as a task on (a strand of) `ex` and waits for its value or exception. Use it instead of Asio's
// `co_spawn(ex, work, use_awaitable)`, whose cancellation handler in Asio 1.81 posts a bare pointer to itself to
// `ex`: when the caller is cancelled while the work is finishing, the caller moves on, the handler is replaced and
// the posted emit runs on freed memory. Here a cancelled caller stops waiting at once and the work is aborted.
template <class T>
net::awaitable<T> run_on(net::any_io_executor ex, net::awaitable<T> work) {
  auto task = spawn(std::move(ex), std::move(work));
  co_return co_await task.join();
}

// The one way to bound an operation by a clock. Runs `work` as a task on (a strand of) `ex` and gives its value,
// or nullopt at the moment `deadline` passes (at once if it has passed already, without starting the work),
// whatever step the work is in. On time-out the work is aborted and abandoned, not waited for: a step that
// cannot be cancelled (a name lookup) finishes on its own and the work ends at its next wait. So the work must
// own what it touches (by value or shared ownership): it may outlive the caller. Work of several steps should
// also check `deadline.passed()` before each step, so that none starts late. Exceptions of the work are rethrown.
template <class T>
net::awaitable<std::optional<Value<T>>> within(Deadline deadline, net::any_io_executor ex, net::awaitable<T> work) {
  if (deadline.passed()) co_return std::nullopt;
  auto task = spawn(std::move(ex), std::move(work));
  co_return co_await task.join_until(deadline);
}

// As above, on the current executor.
template <class T>
net::awaitable<std::optional<Value<T>>> within(Deadline deadline, net::awaitable<T> work) {
  auto ex = co_await net::this_coro::executor;
  auto op = within(deadline, std::move(ex), std::move(work));
  co_return co_await std::move(op);
}

}  // namespace runtime
