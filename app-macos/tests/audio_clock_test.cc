#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "async_run.h"
#include "mac/audio/block_channel.h"
#include "mac/audio/clock.h"
#include "mac/util/thread_clock.h"

namespace {

using namespace std::chrono_literals;
using audio::mixer::Mixer;
using audio::mixer::Queue;

/// An audio clock thread on a manual clock over one queue, with the channel's receiving end.
class AudioClockTest : public ::testing::Test {
 protected:
  void start_clock(std::size_t capacity) {
    auto [tx, rx] = audio::make_block_channel(capacity);
    receiver_.emplace(std::move(rx));
    ended_ = std::make_shared<std::promise<void>>();
    thread_ = std::thread([this, tx = std::move(tx), ended = ended_]() mutable {
      audio::clock::run_clock_from(Mixer({queue_}), std::move(tx), stop_, start_, time_);
      ended->set_value();
    });
  }
  // Whether the clock thread ended by itself within 5 s of real time; if it did not, TearDown still ends it.
  bool ended_by_itself() {
    if (ended_->get_future().wait_for(5s) != std::future_status::ready) return false;
    thread_.join();
    return true;
  }
  void TearDown() override {
    stop_->store(true);
    receiver_.reset();
    time_.advance(1h);
    if (thread_.joinable()) thread_.join();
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
  std::shared_ptr<std::promise<void>> ended_;
  std::thread thread_;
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
  for (int i = 0; i < 2000 && queued() != after_three; ++i) std::this_thread::sleep_for(1ms);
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
  std::thread sender([tx = std::move(tx)]() mutable {
    for (std::uint8_t i = 0; i < 10; ++i) ASSERT_TRUE(tx.send({i}));  // more than the capacity: waits
  });
  for (std::uint8_t i = 0; i < 10; ++i) {
    auto b = testing_support::run_until_done(io, rx.receive());
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, audio::Bytes{i});
  }
  sender.join();
  EXPECT_FALSE(testing_support::run_until_done(io, rx.receive()));
}

TEST(BlockChannel, DroppingTheReceiverFailsABlockedSend) {
  auto [tx, rx] = audio::make_block_channel(1);
  ASSERT_TRUE(tx.send({1}));
  std::thread sender([&tx] { EXPECT_FALSE(tx.send({2})); });
  std::this_thread::sleep_for(5ms);  // usually blocked by now; the result is the same either way
  { audio::BlockReceiver gone = std::move(rx); }
  sender.join();
  EXPECT_FALSE(tx.send({3}));
}

}  // namespace
