// The bounded channel of byte blocks from the audio clock thread to the WAV writer task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace audio {

namespace net = boost::asio;

using Bytes = std::vector<std::uint8_t>;

struct BlockChannelState;

/// The sending side, used by one plain thread. Dropping it ends the channel once its blocks are received.
class BlockSender {
 public:
  explicit BlockSender(std::shared_ptr<BlockChannelState> state) : state_(std::move(state)) {}
  BlockSender(BlockSender&&) noexcept = default;
  BlockSender& operator=(BlockSender&&) = delete;
  ~BlockSender();

  /// Queues `block`, blocking while the channel is full. False (the block dropped) once the receiver is gone.
  bool send(Bytes block);

 private:
  std::shared_ptr<BlockChannelState> state_;
};

/// The receiving side, used by one task at a time. Dropping it discards what is queued and makes every send
/// fail, a blocked one included.
class BlockReceiver {
 public:
  explicit BlockReceiver(std::shared_ptr<BlockChannelState> state) : state_(std::move(state)) {}
  BlockReceiver(BlockReceiver&&) noexcept = default;
  BlockReceiver& operator=(BlockReceiver&&) = delete;
  ~BlockReceiver();

  /// The next block; none once the sender is gone and everything it sent was received, or when the awaiting
  /// coroutine is cancelled. REQUIRES: no other receive is pending.
  net::awaitable<std::optional<Bytes>> receive();

  /// The next block if one is queued now.
  std::optional<Bytes> try_receive();

 private:
  std::shared_ptr<BlockChannelState> state_;
};

/// A channel holding at most `capacity` blocks (>= 1). Waiting receives complete on their coroutine's executor.
std::pair<BlockSender, BlockReceiver> make_block_channel(std::size_t capacity);

}  // namespace audio
