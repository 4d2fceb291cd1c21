// One-latest-value channel with versions: receivers learn that the value changed since they last looked.
//
// Threads: the sender and the receivers may be used from any thread. Each receiver belongs to one task at a time.
// Values are shared read-only (`std::shared_ptr<const T>`), so borrowing never copies and never holds a lock.
#pragma once

#include "core/runtime/park.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>

namespace runtime {

namespace net = boost::asio;

namespace detail {
template <class T>
struct WatchState {
  std::mutex mu;
  ParkingLot lot;
  std::shared_ptr<const T> value;
  std::uint64_t version = 0;
  std::size_t receivers = 1;
  bool sender_alive = true;
};
}  // namespace detail

template <class T>
class WatchReceiver;

/// Sending end; move-only. Destroying it counts as a change that receivers see. A moved-from sender may only be
/// destroyed or assigned to.
template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      shut();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~WatchSender() { shut(); }

  // Replaces the value and bumps the version. The value is stored even without receivers; returns whether any
  // receiver exists.
  bool send(T value) const {
    if (!st_) return false;
    auto shared = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(st_->mu);
    st_->value = std::move(shared);
    ++st_->version;
    st_->lot.wake_all();
    return st_->receivers > 0;
  }

  std::shared_ptr<const T> borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}

  void shut() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->sender_alive = false;
    st_->lot.wake_all();
  }

  std::shared_ptr<detail::WatchState<T>> st_;
};

/// Receiving end. Copyable: each copy keeps its own seen version (a copy starts with the original's). A moved-from
/// receiver may only be destroyed or assigned to.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : st_(other.st_), seen_(other.seen_) { retain(); }
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(st_, other.st_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  WatchReceiver(WatchReceiver&& other) noexcept : st_(std::move(other.st_)), seen_(other.seen_) {}
  ~WatchReceiver() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    --st_->receivers;
  }

  // The current value; does not mark it seen.
  std::shared_ptr<const T> borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }

  // The current value, marked seen.
  std::shared_ptr<const T> borrow_and_update() {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }

  // Marks the current value seen without reading it.
  void mark_seen() {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
  }

  // A value newer than the seen one exists, or the sender is gone (that, too, is a change).
  bool has_changed() const {
    std::lock_guard lock(st_->mu);
    return st_->version != seen_ || !st_->sender_alive;
  }

  // True when the sender is gone.
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return !st_->sender_alive;
  }

  // Waits until has_changed(). True, with the new value marked seen, when there is a newer value; false when the
  // sender is gone and nothing newer is left. Throws system_error(operation_aborted) when cancelled; a cancelled
  // wait marks nothing.
  net::awaitable<bool> changed() {
    co_await async_wait(true, net::use_awaitable);
    co_return take_change();
  }

  // Waits (signature void(error_code)) until a newer value exists or, with `or_end`, the sender is gone. Marks
  // nothing. For select-style waiting on several inputs.
  template <class Token>
  auto async_wait(bool or_end, Token&& token) {
    auto ready = [or_end, seen = seen_](detail::WatchState<T>& s) {
      return s.version != seen || (or_end && !s.sender_alive);
    };
    return detail::async_park(st_, ready, std::forward<Token>(token));
  }

  // Marks a newer value seen and returns true; false when there is none.
  bool take_change() {
    std::lock_guard lock(st_->mu);
    if (st_->version == seen_) return false;
    seen_ = st_->version;
    return true;
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen) : st_(std::move(st)), seen_(seen) {}

  void retain() {
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
  }

  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(st_->mu);
  ++st_->receivers;
  return WatchReceiver<T>(st_, st_->version);
}

// A new watch holding `initial` (seen by the receiver).
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>();
  st->value = std::make_shared<const T>(std::move(initial));
  return {WatchSender<T>(st), WatchReceiver<T>(st, 0)};
}

}  // namespace runtime
