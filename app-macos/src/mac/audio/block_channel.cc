#include "mac/audio/block_channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace audio {

/// Shared by the two sides; every field is guarded by `mutex`.
struct BlockChannelState {
  std::mutex mutex;
  std::condition_variable space;  // a block was taken, or the receiver left
  std::deque<Bytes> blocks;
  std::size_t capacity;
  bool sender_open = true;
  bool receiver_open = true;
  /// Completes the one waiting receive (posting it to its executor); empty when none waits.
  std::function<void(boost::system::error_code)> waiter;

  explicit BlockChannelState(std::size_t cap) : capacity(cap) {}

  /// Takes the waiter under the lock, to be called after unlocking.
  std::function<void(boost::system::error_code)> take_waiter() { return std::exchange(waiter, nullptr); }
};

namespace {

/// Completes when a block or the channel's end is there, or with operation_aborted on cancellation.
template <class Token>
auto async_wait_ready(std::shared_ptr<BlockChannelState> state, Token&& token) {
  return net::async_initiate<Token, void(boost::system::error_code)>(
      [state](auto handler) {
        auto slot = net::get_associated_cancellation_slot(handler);
        auto ex = net::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto work = net::make_work_guard(ex);
        auto complete = [shared, ex, work](boost::system::error_code ec) mutable {
          net::post(ex, [shared, ec] { std::move (*shared)(ec); });
          work.reset();
        };
        std::unique_lock lock(state->mutex);
        if (!state->blocks.empty() || !state->sender_open) {
          lock.unlock();
          complete({});
          return;
        }
        state->waiter = std::move(complete);
        if (slot.is_connected()) {
          // Runs on the waiting coroutine's side; whoever takes the waiter first completes it.
          slot.assign([state](net::cancellation_type) {
            std::unique_lock l(state->mutex);
            auto w = state->take_waiter();
            l.unlock();
            if (w) w(net::error::operation_aborted);
          });
        }
      },
      token);
}

}  // namespace

BlockSender::~BlockSender() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->sender_open = false;
  auto w = state_->take_waiter();
  lock.unlock();
  if (w) w({});
}

bool BlockSender::send(Bytes block) {
  std::unique_lock lock(state_->mutex);
  state_->space.wait(lock, [&] { return state_->blocks.size() < state_->capacity || !state_->receiver_open; });
  if (!state_->receiver_open) return false;
  state_->blocks.push_back(std::move(block));
  auto w = state_->take_waiter();
  lock.unlock();
  if (w) w({});
  return true;
}

BlockReceiver::~BlockReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_open = false;
  state_->blocks.clear();
  state_->space.notify_all();
}

std::optional<Bytes> BlockReceiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  if (state_->blocks.empty()) return std::nullopt;
  Bytes b = std::move(state_->blocks.front());
  state_->blocks.pop_front();
  state_->space.notify_all();
  return b;
}

net::awaitable<std::optional<Bytes>> BlockReceiver::receive() {
  for (;;) {
    // A cancellation that arrived just after a wait had completed is honoured here.
    auto cancel = co_await net::this_coro::cancellation_state;
    if (cancel.cancelled() != net::cancellation_type::none) co_return std::nullopt;
    if (auto b = try_receive()) co_return b;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->sender_open && state_->blocks.empty()) co_return std::nullopt;
    }
    auto [ec] = co_await async_wait_ready(state_, net::as_tuple(net::use_awaitable));
    if (ec) co_return std::nullopt;
  }
}

std::pair<BlockSender, BlockReceiver> make_block_channel(std::size_t capacity) {
  auto state = std::make_shared<BlockChannelState>(capacity);
  return {BlockSender(state), BlockReceiver(state)};
}

}  // namespace audio
