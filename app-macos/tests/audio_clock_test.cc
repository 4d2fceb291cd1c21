#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "async_run.h"
#include "mac/audio/block_channel.h"
#include "mac/audio/clock.h"
#include "mac/util/thread_clock.h"
#include "test_support/bounded_thread.h"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using audio::mixer::Mixer;
using audio::mixer::Queue;

/// An audio clock thread on a manual clock over one queue, with the channel's receiving end.
class AudioClockTest : public ::testing::Test {
 protected:
  void start_clock(std::size_t capacity) {
    auto [tx, rx] = audio::make_block_channel(capacity);
    receiver_.emplace(std::move(rx));
    thread_ = test_support::BoundedThread(
        [this, tx = std::move(tx)]() mutable {
          audio::clock::run_clock_from(Mixer({queue_}), std::move(tx), stop_, start_, time_);
        },
        "the audio clock thread");
  }
  // Whether the clock thread ended by itself within 30 s of real time; if it did not, TearDown still ends it.
  bool ended_by_itself() { return thread_.ended_within(30s); }
  void TearDown() override {
    stop_->store(true);
    receiver_.reset();
    time_.advance(1h);
    thread_.join_within(30s);
  }
  std::size_t queued() {
    std::lock_guard lock(queue_->mutex);
    return queue_->samples.size();
  }
  std::size_t drain_queued() {
    std::size_t n = 0;
    while (receiver_->try_receive()) ++n;
    return n;
  }

  util::ManualThreadClock time_;
  const util::ThreadClock::time_point start_ = time_.now();
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<audio::BlockReceiver> receiver_;
  test_support::BoundedThread thread_;
};

TEST_F(AudioClockTest, FirstBlockIsDueOneIntervalAfterTheStart) {
  audio::mixer::push(*queue_, std::vector<float>(2880, 0.5f));
  start_clock(50);
  EXPECT_EQ(time_.wait_for_sleeps(1), start_ + 10ms);
  EXPECT_FALSE(receiver_->try_receive());  // nothing for block 0
  time_.advance(10ms);
  EXPECT_EQ(time_.wait_for_sleeps(2), start_ + 20ms);
  auto block = receiver_->try_receive();
  ASSERT_TRUE(block);
  ASSERT_EQ(block->size(), 3840u);
  EXPECT_EQ(std::vector<std::uint8_t>(block->begin(), block->begin() + 4), (std::vector<std::uint8_t>{0, 0, 0, 0x3F}));
  EXPECT_FALSE(receiver_->try_receive());
}

TEST_F(AudioClockTest, OverdueBlocksComeBackToBackWithoutSkipping) {
  time_.set(start_ + 55ms);
  start_clock(50);
  EXPECT_EQ(time_.wait_for_sleeps(1), start_ + 60ms);
  EXPECT_EQ(drain_queued(), 5u);  // blocks 1 to 5
  time_.advance(25ms);            // now 80 ms: blocks 6 to 8
  EXPECT_EQ(time_.wait_for_sleeps(2), start_ + 90ms);
  EXPECT_EQ(drain_queued(), 3u);
}

TEST_F(AudioClockTest, StopSetWhileBlockedOnAFullChannelEndsAfterThatSend) {
  audio::mixer::push(*queue_, std::vector<float>(audio::mixer::kQueueCap, 0.5f));
  time_.set(start_ + 1s);
  start_clock(2);
  // The clock fills the channel with blocks 1 and 2 and, once block 3 is mixed, waits in its send.
  const std::size_t after_three = audio::mixer::kQueueCap - 3 * audio::mixer::kBlockSamples;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (queued() != after_three && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(queued(), after_three);
  stop_->store(true);
  ASSERT_TRUE(receiver_->try_receive());  // frees room: the third send completes, then the stop is seen
  ASSERT_TRUE(ended_by_itself());
  EXPECT_EQ(drain_queued(), 2u);
  EXPECT_EQ(time_.sleeps(), 0u);
}

TEST_F(AudioClockTest, ClockEndsWhenTheReceiverIsGone) {
  time_.set(start_ + 1s);
  start_clock(50);
  receiver_.reset();
  EXPECT_TRUE(ended_by_itself());
}

TEST(BlockChannel, EndsAfterTheSenderIsGoneAndItsBlocksWereReceived) {
  boost::asio::io_context io;
  auto [tx, rx] = audio::make_block_channel(4);
  test_support::BoundedThread sender(
      [tx = std::move(tx)]() mutable {
        for (std::uint8_t i = 0; i < 10; ++i) ASSERT_TRUE(tx.send({i}));  // more than the capacity: waits
      },
      "the sender");
  for (std::uint8_t i = 0; i < 10; ++i) {
    auto b = testing_support::run_until_done(io, rx.receive());
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, audio::Bytes{i});
  }
  sender.join_within(30s);
  EXPECT_FALSE(testing_support::run_until_done(io, rx.receive()));
}

TEST(BlockChannel, DroppingTheReceiverFailsABlockedSend) {
  auto [tx, rx] = audio::make_block_channel(1);
  ASSERT_TRUE(tx.send({1}));
  test_support::BoundedThread sender([&tx] { EXPECT_FALSE(tx.send({2})); }, "the blocked sender");
  std::this_thread::sleep_for(5ms);  // usually blocked by now; the result is the same either way
  { audio::BlockReceiver gone = std::move(rx); }
  sender.join_within(30s);
  EXPECT_FALSE(tx.send({3}));
}

net::awaitable<void> receive_one(audio::BlockReceiver rx) { co_await rx.receive(); }

// A runtime torn down while the WAV writer waits for a block, without cancelling it (a session left by an
// exception): the wait goes with the io_context, and the receiver with it, so the clock's next send fails
// instead of completing the wait on the destroyed context.
TEST(BlockChannel, AWaitLeftOnADestroyedContextEndsTheChannel) {
  auto [tx, rx] = audio::make_block_channel(4);
  {
    net::io_context io;
    net::co_spawn(io, receive_one(std::move(rx)), net::detached);
    io.poll();
    ASSERT_FALSE(io.stopped());  // the receive is waiting
  }
  EXPECT_FALSE(tx.send({1}));
}

}  // namespace
