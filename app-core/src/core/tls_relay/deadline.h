// The time limit of a pump's reads and writes: one operation at a time, one timer for all of them.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tls_relay {

namespace net = boost::asio;

/// Bounds one operation at a time without re-arming a timer per operation: the timer wakes at the earliest due
/// time it was armed for and, if the operation it watched has finished, sleeps on to the due time of the one in
/// flight. A bulk copy thus stores a due time per record, and the timer wakes about once per limit.
///
/// The bound operation is in one of three states:
/// - `Idle`: none is bound (before the first `arm`, or it finished in time and was disarmed);
/// - `Armed`: one is bound, due at the time given to `arm`;
/// - `Expired`: its due time passed and it was cancelled (terminal). This stays through `disarm`, so that the
///   caller can tell an operation cut off by its limit from one that failed, and ends at the next `arm`: a timer
///   that fired as the operation completed leaves the next operations unmarked.
/// Independently the timer is waiting or not; a due time armed while it waits is picked up when it wakes.
///
/// Due times passed to `arm` must not decrease. Used on one serialized executor (a strand or a single thread).
class OperationDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State { Idle, Armed, Expired };

  explicit OperationDeadline(const net::any_io_executor& executor) : s_(std::make_shared<Shared>(executor)) {}
  OperationDeadline(const OperationDeadline&) = delete;
  OperationDeadline& operator=(const OperationDeadline&) = delete;
  ~OperationDeadline() {
    s_->state = State::Idle;
    s_->timer.cancel();
  }

  /// Binds the next operation, due at `due`; gives the slot to bind that operation to.
  net::cancellation_slot arm(Clock::time_point due) {
    s_->state = State::Armed;
    s_->due = due;
    if (!s_->timer_waiting) watch(s_);
    return s_->signal.slot();
  }
  /// The bound operation has finished.
  void disarm() {
    if (s_->state == State::Armed) s_->state = State::Idle;
  }
  State state() const { return s_->state; }
  bool expired() const { return s_->state == State::Expired; }

 private:
  // Shared with the timer's handler, which may run after the deadline is gone.
  struct Shared {
    explicit Shared(const net::any_io_executor& executor) : timer(executor) {}
    net::steady_timer timer;
    net::cancellation_signal signal;
    State state = State::Idle;
    Clock::time_point due{};  // meaningful while Armed
    bool timer_waiting = false;
  };

  static void watch(std::shared_ptr<Shared> s) {
    s->timer_waiting = true;
    s->timer.expires_at(s->due);
    s->timer.async_wait([s](boost::system::error_code ec) {
      s->timer_waiting = false;
      if (ec || s->state != State::Armed) return;
      if (Clock::now() < s->due) return watch(s);
      s->state = State::Expired;
      s->signal.emit(net::cancellation_type::terminal);
    });
  }

  std::shared_ptr<Shared> s_;
};

}  // namespace tls_relay
