#include "mac/audio/block_channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/runtime/park.h"

namespace audio {

/// Shared by the two sides; every field is guarded by `mu`.
struct BlockChannelState {
  std::mutex mu;
  std::condition_variable space;  // a block was taken, or the receiver left
  /// The waiting receive. Parked in asio, not here: a runtime torn down without cancelling the writer (a session
  /// left by an exception) destroys the wait with its io_context, and with it the writer and the receiver, so
  /// the clock's next send fails instead of completing the wait into a destroyed context.
  runtime::detail::ParkingLot lot;
  std::deque<Bytes> blocks;
  std::size_t capacity;
  bool sender_open = true;
  bool receiver_open = true;

  explicit BlockChannelState(std::size_t cap) : capacity(cap) {}
};

BlockSender::~BlockSender() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->sender_open = false;
  state_->lot.wake_all();
}

bool BlockSender::send(Bytes block) {
  std::unique_lock lock(state_->mu);
  state_->space.wait(lock, [&] { return state_->blocks.size() < state_->capacity || !state_->receiver_open; });
  if (!state_->receiver_open) return false;
  state_->blocks.push_back(std::move(block));
  state_->lot.wake_all();
  return true;
}

BlockReceiver::~BlockReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->receiver_open = false;
  state_->blocks.clear();
  state_->space.notify_all();
}

std::optional<Bytes> BlockReceiver::try_receive() {
  std::lock_guard lock(state_->mu);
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
      std::lock_guard lock(state_->mu);
      if (!state_->sender_open && state_->blocks.empty()) co_return std::nullopt;
    }
    auto ready = [](BlockChannelState& s) { return !s.blocks.empty() || !s.sender_open; };
    auto [ec] = co_await runtime::detail::async_park(state_, ready, net::as_tuple(net::use_awaitable));
    if (ec) co_return std::nullopt;
  }
}

std::pair<BlockSender, BlockReceiver> make_block_channel(std::size_t capacity) {
  auto state = std::make_shared<BlockChannelState>(capacity);
  return {BlockSender(state), BlockReceiver(state)};
}

}  // namespace audio
