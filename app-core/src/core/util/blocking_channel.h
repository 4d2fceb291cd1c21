// A plain blocking channel between threads: any number of senders, one receiver end. For threads that wait for
// a person (the window's answers), not for the async runtime. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace util {

namespace detail {
template <class T>
struct BlockingState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  int senders = 0;
  bool receiver = true;
};
}  // namespace detail

/// The sending end; copies count as further senders. The channel closes for the receiver when the last is gone.
template <class T>
class BlockingSender {
 public:
  explicit BlockingSender(std::shared_ptr<detail::BlockingState<T>> s) : s_(std::move(s)) { attach(); }
  BlockingSender(const BlockingSender& o) : s_(o.s_) { attach(); }
  BlockingSender(BlockingSender&& o) noexcept = default;
  BlockingSender& operator=(BlockingSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BlockingSender() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    if (--s_->senders == 0) s_->ready.notify_all();
  }

  /// Queues the value; false when the receiver is gone (the value is dropped).
  bool send(T value) const {
    std::lock_guard lock(s_->mutex);
    if (!s_->receiver) return false;
    s_->queue.push_back(std::move(value));
    s_->ready.notify_one();
    return true;
  }

 private:
  void attach() {
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  std::shared_ptr<detail::BlockingState<T>> s_;
};

/// The receiving end. Move-only.
template <class T>
class BlockingReceiver {
 public:
  explicit BlockingReceiver(std::shared_ptr<detail::BlockingState<T>> s) : s_(std::move(s)) {}
  BlockingReceiver(BlockingReceiver&&) noexcept = default;
  BlockingReceiver& operator=(BlockingReceiver&&) noexcept = default;
  ~BlockingReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->receiver = false;
    s_->queue.clear();
  }

  /// The oldest value, waiting as long as it takes; none once every sender is gone and nothing is queued.
  std::optional<T> recv() {
    std::unique_lock lock(s_->mutex);
    s_->ready.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (s_->queue.empty()) return std::nullopt;
    T value = std::move(s_->queue.front());
    s_->queue.pop_front();
    return value;
  }

 private:
  std::shared_ptr<detail::BlockingState<T>> s_;
};

template <class T>
std::pair<BlockingSender<T>, BlockingReceiver<T>> blocking_channel() {
  auto s = std::make_shared<detail::BlockingState<T>>();
  return {BlockingSender<T>(s), BlockingReceiver<T>(s)};
}

}  // namespace util
