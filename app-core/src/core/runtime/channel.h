// Unbounded multi-producer, single-consumer channel.
//
// Threads: senders may be used from any thread, including plain threads outside the runtime; `send` never blocks.
// The receiver belongs to one task at a time. The channel closes when every sender is gone or the receiver closes
// it; the receiver still drains what was sent before it sees the end.
#pragma once

#include "core/runtime/park.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <optional>
#include <utility>

namespace runtime {

namespace net = boost::asio;

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  ParkingLot lot;
  std::deque<T> items;
  std::size_t senders = 1;
  bool closed = false;  // by the receiver, or because it is gone
};
}  // namespace detail

template <class T>
class Receiver;

/// Sending end. Copyable: each copy counts as a sender; the channel closes when the last one is destroyed.
/// A default-constructed or moved-from sender is empty and its sends fail.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : st_(other.st_) { retain(); }
  Sender(Sender&& other) noexcept : st_(std::move(other.st_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(st_, other.st_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`; false (and the value is dropped) when the receiver is gone or has closed the channel.
  bool send(T value) const {
    if (!st_) return false;
    std::lock_guard lock(st_->mu);
    if (st_->closed) return false;
    st_->items.push_back(std::move(value));
    st_->lot.wake_all();
    return true;
  }

  // True when sends can no longer succeed.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return st_->closed;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  void retain() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  void release() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    if (--st_->senders == 0) st_->lot.wake_all();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

/// Receiving end. Move-only; destroying it closes the channel and drops what was still queued.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      shut();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~Receiver() { shut(); }

  // The next item; nullopt once the channel is closed and drained. Cancellation-safe: a cancelled receive takes
  // nothing. Throws system_error(operation_aborted) when cancelled.
  net::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto item = try_recv()) co_return item;
      if (is_drained()) co_return std::nullopt;
      co_await async_wait(true, net::use_awaitable);
    }
  }

  // The next item if one is queued; never waits.
  std::optional<T> try_recv() {
    if (!st_) return std::nullopt;
    std::lock_guard lock(st_->mu);
    if (st_->items.empty()) return std::nullopt;
    T item = std::move(st_->items.front());
    st_->items.pop_front();
    return item;
  }

  // True when no item is queued and none can come any more.
  bool is_drained() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return st_->items.empty() && (st_->closed || st_->senders == 0);
  }

  // Refuses further sends; items already queued can still be received.
  void close() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->closed = true;
    st_->lot.wake_all();
  }

  // Waits (signature void(error_code)) until an item is queued or, with `or_end`, the channel is drained. Takes
  // nothing: follow with try_recv. For select-style waiting on several inputs.
  template <class Token>
  auto async_wait(bool or_end, Token&& token) {
    auto ready = [or_end](detail::ChannelState<T>& s) {
      return !s.items.empty() || (or_end && (s.closed || s.senders == 0));
    };
    auto st = st_ ? st_ : ended();
    return detail::async_park(std::move(st), ready, std::forward<Token>(token));
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  static std::shared_ptr<detail::ChannelState<T>> ended() {
    auto st = std::make_shared<detail::ChannelState<T>>();
    st->senders = 0;
    st->closed = true;
    return st;
  }

  void shut() {
    if (!st_) return;
    std::deque<T> dropped;  // destroyed outside the lock: an item may hold a sender of this very channel
    {
      std::lock_guard lock(st_->mu);
      st_->closed = true;
      dropped.swap(st_->items);
      st_->lot.wake_all();
    }
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A new channel with one sender.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto st = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace runtime
