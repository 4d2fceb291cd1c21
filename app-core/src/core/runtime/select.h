// Select: wait on several inputs, serve exactly one.
//
// Each pass polls the arms beginning at a uniformly random one and continuing in order (wrapping around); the
// first arm that can give a value gives it. When none can, the pass waits for any arm to become ready (nothing is
// taken while waiting) and polls again. Only the winning arm's value is taken: items, changes and ticks of the
// other arms stay where they are. The arms refer to their inputs, which must outlive the select.
//
//   struct Arm { enum Input : std::size_t { tick, command, quit, last = quit }; };
//   auto r = co_await runtime::select(runtime::as<Arm::tick>(runtime::tick(keepalive)),
//                                     runtime::as<Arm::command>(runtime::recv(commands)),
//                                     runtime::as<Arm::quit>(runtime::recv_or_end(quit)));
//   switch (util::alternative<Arm::Input>(r)) {  // no default: an arm added to the select must be handled
//     case Arm::tick: ...; case Arm::command: handle(std::get<Arm::command>(r)); ...; case Arm::quit: return;
//   }
//
// A select whose value is dispatched names each arm beside it (`as`): the n-th arm must carry the enumerator of
// value n and the last one the enum's `last` (`util::NamedInOrder`), so an enum whose order differs from the arms'
// fails to compile. A select that only waits leaves its arms unnamed; a select names all its arms or none.
//
// Threads: run inside a task (a strand). Cancellation-safe: a cancelled select takes nothing and throws
// system_error(operation_aborted).
#pragma once

#include "core/runtime/channel.h"
#include "core/runtime/interval.h"
#include "core/runtime/task.h"
#include "core/runtime/watch.h"
#include "core/util/dispatch.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <random>
#include <tuple>
#include <variant>

namespace runtime {

/// Fires with the next item of a channel; drops out (never fires) once the channel is closed and drained.
template <class T>
struct RecvArm {
  using value_type = T;
  Receiver<T>* rx;
  bool enabled() const { return true; }
  std::optional<T> try_take() { return rx->try_recv(); }
  template <class H>
  void start_wait(H h) { rx->async_wait(false, std::move(h)); }
};
template <class T>
RecvArm<T> recv(Receiver<T>& rx) { return {&rx}; }

/// Fires with the next item, or with nullopt once the channel is closed and drained (again at every pass).
template <class T>
struct RecvOrEndArm {
  using value_type = std::optional<T>;
  Receiver<T>* rx;
  bool enabled() const { return true; }
  std::optional<value_type> try_take() {
    if (auto item = rx->try_recv()) return value_type(std::move(item));
    if (rx->is_drained()) return value_type(std::nullopt);
    return std::nullopt;
  }
  template <class H>
  void start_wait(H h) { rx->async_wait(true, std::move(h)); }
};
template <class T>
RecvOrEndArm<T> recv_or_end(Receiver<T>& rx) { return {&rx}; }

/// Fires when the watch holds a value newer than the receiver has seen, marking it seen; drops out once the
/// sender is gone and nothing newer is left.
template <class T>
struct ChangedArm {
  using value_type = util::Unit;
  WatchReceiver<T>* rx;
  bool enabled() const { return true; }
  std::optional<util::Unit> try_take() {
    if (rx->take_change()) return util::Unit{};
    return std::nullopt;
  }
  template <class H>
  void start_wait(H h) { rx->async_wait(false, std::move(h)); }
};
template <class T>
ChangedArm<T> changed(WatchReceiver<T>& rx) { return {&rx}; }

/// Fires once `clock` reaches `at`; never while `at` is absent.
struct UntilArm {
  using value_type = util::Unit;
  Clock* clock;
  std::optional<Clock::time_point> at;
  bool enabled() const { return at.has_value(); }
  std::optional<util::Unit> try_take() {
    if (clock->now() >= *at) return util::Unit{};
    return std::nullopt;
  }
  template <class H>
  void start_wait(H h) { clock->async_wait_until(*at, std::move(h)); }
};
inline UntilArm until(Clock& clock, std::optional<Clock::time_point> at) { return {&clock, at}; }

/// Fires with the due time of the interval's next tick.
struct TickArm {
  using value_type = Clock::time_point;
  Interval* interval;
  bool enabled() const { return true; }
  std::optional<Clock::time_point> try_take() { return interval->try_tick(); }
  template <class H>
  void start_wait(H h) { interval->clock().async_wait_until(interval->deadline(), std::move(h)); }
};
inline TickArm tick(Interval& interval) { return {&interval}; }

/// Fires with the task's value when it ends (its exception is rethrown from the select); drops out for an empty
/// handle or once the result was taken.
template <class T>
struct JoinArm {
  using value_type = Value<T>;
  Task<T>* task;
  bool enabled() const { return *task && !task->is_taken(); }
  std::optional<value_type> try_take() {
    if (!task->is_finished()) return std::nullopt;
    if constexpr (std::is_void_v<T>) {
      task->take();
      return util::Unit{};
    } else {
      return task->take();
    }
  }
  template <class H>
  void start_wait(H h) { task->async_wait(std::move(h)); }
};
template <class T>
JoinArm<T> joined(Task<T>& task) { return {&task}; }

/// An arm that takes part only when `on` is true.
template <class Arm>
struct OnlyIfArm {
  using value_type = typename Arm::value_type;
  Arm arm;
  bool on;
  bool enabled() const { return on && arm.enabled(); }
  auto try_take() { return arm.try_take(); }
  template <class H>
  void start_wait(H h) { arm.start_wait(std::move(h)); }
};
template <class Arm>
OnlyIfArm<Arm> only_if(bool on, Arm arm) { return {std::move(arm), on}; }

/// An arm named by the enumerator of the select's enum that stands for it (`as`).
template <auto Name, class Arm>
struct NamedArm : Arm {
  static constexpr auto name = Name;
};
template <auto Name, class Arm>
NamedArm<Name, Arm> as(Arm arm) { return {std::move(arm)}; }

namespace detail {

template <class Arm>
concept Named = requires { Arm::name; };

template <class... Arms>
constexpr bool named_in_order() {
  if constexpr ((Named<Arms> && ...))
    return sizeof(util::NamedInOrder<Arms::name...>) > 0;
  else
    return (!Named<Arms> && ...);
}

template <class... Arms>
struct Selection {
  static_assert(named_in_order<Arms...>(), "a select names all its arms or none");
  using type = std::variant<typename Arms::value_type...>;
};

}  // namespace detail

/// What a select gives: the value of the arm that fired, at that arm's index (checked against the arms' names).
template <class... Arms>
using Selected = typename detail::Selection<Arms...>::type;

namespace detail {

inline std::size_t random_below(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

template <std::size_t I, class Arm, class V>
void try_arm(Arm& arm, std::optional<V>& got) {
  if (got || !arm.enabled()) return;
  if (auto v = arm.try_take()) got.emplace(std::in_place_index<I>, std::move(*v));
}

// Fills the caller's empty `got` in place rather than returning it: copying an empty optional of trivial payload
// out of a coroutine frame makes g++ 12 at -O2 warn that the payload may be uninitialised.
template <class V, class Tuple, std::size_t... I>
void poll(Tuple& arms, std::optional<V>& got, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(I);
  std::size_t start = random_below(n);
  for (std::size_t k = 0; k < n && !got; ++k) {
    std::size_t i = (start + k) % n;
    ((i == I ? try_arm<I>(std::get<I>(arms), got) : void()), ...);
  }
}

template <class Arm>
struct StartWait {
  Arm* arm;
  template <class Handler>
  void operator()(Handler h) const {
    if (arm->enabled())
      arm->start_wait(std::move(h));
    else
      park_forever(std::move(h));
  }
};

template <class Arm>
auto wait_ready(Arm& arm) {
  return net::async_initiate<const net::deferred_t&, void(error_code)>(StartWait<Arm>{&arm}, net::deferred);
}

// The waits are bound to the task's executor: parallel_group's own handlers carry none.
template <class Tuple, std::size_t... I>
net::awaitable<void> wait_any(Tuple& arms, std::index_sequence<I...>) {
  auto ex = co_await net::this_coro::executor;
  auto group = net::experimental::make_parallel_group(net::bind_executor(ex, wait_ready(std::get<I>(arms)))...);
  co_await group.async_wait(net::experimental::wait_for_one(), net::use_awaitable);
}

}  // namespace detail

// Serves exactly one of `arms`; the variant's index names the arm that fired. With every arm dropped out it waits
// until cancelled.
template <class... Arms>
net::awaitable<Selected<Arms...>> select(Arms... arms) {
  static_assert(sizeof...(Arms) > 0);
  std::tuple<Arms...> all(std::move(arms)...);
  auto indices = std::index_sequence_for<Arms...>{};
  for (;;) {
    std::optional<Selected<Arms...>> got;
    detail::poll(all, got, indices);
    if (got) co_return std::move(*got);
    co_await detail::wait_any(all, indices);
    auto state = co_await net::this_coro::cancellation_state;
    if (state.cancelled() != net::cancellation_type::none)
      throw boost::system::system_error(net::error::operation_aborted);
  }
}

}  // namespace runtime
