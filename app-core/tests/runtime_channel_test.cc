/*
 * Exercises the two ways of passing values between threads and coroutines: an unbounded channel,
 * which queues every item, and a watch, which keeps the latest value. Tests send from the test
 * body or plain threads and receive through coroutines run on the fixture's runtime. Moving a
 * handle into an inner block destroys it at that point, which is how they make one side go away.
 * The rule checked throughout is that what was sent before an end is still delivered before the
 * end is seen.
 */
#include "core/runtime/channel.h"
#include "core/runtime/watch.h"
#include "runtime_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using runtime_test::eventually;
namespace net = boost::asio;

// Each test gets its own runtime. It is a member, so it outlives the channel handles and tasks
// declared in a test body.
struct ChannelTest : ::testing::Test {
  runtime::Runtime rt{1, 2};
};

TEST_F(ChannelTest, PlainThreadSendersAreAllReceivedAndTheEndComesAfterTheLastItem) {
  auto [tx, rx] = runtime::unbounded<int>();
  constexpr int threads = 4, each = 2000;
  std::vector<test_support::BoundedThread> producers;
  for (int t = 0; t < threads; ++t)
    producers.emplace_back([tx = tx, t] {
      // Producer t sends t * 2000 up to t * 2000 + 1999, so the four together send each number
      // from 0 to 7999 once.
      for (int i = 0; i < each; ++i) ASSERT_TRUE(tx.send(t * each + i));
    }, "a producer");
  { auto gone = std::move(tx); }
  // The receiver is taken by value, so it lives in the coroutine's frame for the whole loop.
  auto receive = [](runtime::Receiver<int> rx) -> net::awaitable<long> {
    long sum = 0, count = 0;
    // An empty optional marks the end, which comes only when every producer has dropped its copy
    // of the sender.
    while (auto v = co_await rx.recv()) {
      sum += *v;
      ++count;
    }
    EXPECT_EQ(count, threads * each);
    co_return sum;
  };
  long sum = runtime_test::block_within(rt, receive(std::move(rx)), "the receive of every item and the end");
  for (auto& p : producers) p.join_within(test_support::kPatience);
  long n = threads * each;
  // For n = 8000 the sum is 31996000; with the count it exposes lost or repeated items.
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST_F(ChannelTest, EndIsSeenOnlyAfterDraining) {
  auto [tx, rx] = runtime::unbounded<std::string>();
  tx.send("a");
  tx.send("b");
  { auto gone = std::move(tx); }
  // The sender is gone, but two items are still queued, so the channel is not drained yet.
  EXPECT_FALSE(rx.is_drained());
  auto drain = [](runtime::Receiver<std::string>& rx) -> net::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  };
  EXPECT_EQ(rt.block_on(drain(rx)), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(rx.is_drained());
}

TEST_F(ChannelTest, ReceiverCloseRefusesSendsButKeepsQueuedItems) {
  auto [tx, rx] = runtime::unbounded<int>();
  EXPECT_TRUE(tx.send(1));
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_TRUE(rx.is_drained());
}

TEST_F(ChannelTest, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = runtime::unbounded<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
  // A default-constructed sender belongs to no channel, and its send reports failure as well.
  runtime::Sender<int> empty;
  EXPECT_FALSE(empty.send(1));
}

TEST_F(ChannelTest, AnItemHoldingASenderOfItsOwnChannelDoesNotLeak) {
  struct Loopback {
    runtime::Sender<Loopback> self;
  };
  auto [tx, rx] = runtime::unbounded<Loopback>();
  // The queue now holds a sender that refers back to the same queue.
  tx.send(Loopback{tx});
  // Dropping the receiver drops the queued sender; under ASan a cycle would show as a leak.
}

TEST_F(ChannelTest, ACancelledReceiveTakesNothing) {
  auto [tx, rx] = runtime::unbounded<int>();
  auto waiter = [](runtime::Receiver<int>& rx) -> net::awaitable<std::optional<int>> { co_return co_await rx.recv(); };
  auto scenario = [&]() -> net::awaitable<void> {
    auto task = runtime::spawn(rt.executor(), waiter(rx));
    // Gives the waiter a chance to reach its wait before it is aborted.
    co_await runtime_test::yield();
    task.abort();
    // The join must finish before rx is used again, because the waiter holds a reference to it.
    EXPECT_THROW(co_await task.join(), boost::system::system_error);
    tx.send(7);
    EXPECT_EQ(rx.try_recv(), 7);
  };
  rt.block_on(scenario());
}

struct WatchTest : ChannelTest {};

TEST_F(WatchTest, ChangesCoalesceToTheLatestValue) {
  // The initial value counts as already seen.
  auto [tx, rx] = runtime::watch<int>(0);
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(*rx.borrow(), 2);
  EXPECT_TRUE(rx.has_changed()) << "borrow must not mark seen";
  EXPECT_TRUE(rt.block_on(rx.changed()));
  EXPECT_FALSE(rx.has_changed());
  tx.send(3);
  EXPECT_EQ(*rx.borrow_and_update(), 3);
  EXPECT_FALSE(rx.has_changed());
}

TEST_F(WatchTest, AWaitingReceiverWakesOnSendFromAPlainThread) {
  auto [tx, rx] = runtime::watch<std::string>("");
  test_support::BoundedThread sender([&tx = tx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    tx.send("still");
  }, "the sender");
  EXPECT_TRUE(runtime_test::block_within(rt, rx.changed(), "the wait for the change"));
  EXPECT_EQ(*rx.borrow(), "still");
  // The thread uses tx by reference, so it must end before tx does.
  sender.join_within(test_support::kPatience);
}

TEST_F(WatchTest, TheSendersEndCountsAsAChange) {
  auto [tx, rx] = runtime::watch<int>(0);
  tx.send(5);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.has_changed());
  // Two steps remain: the unseen 5 gives true, then the sender's end gives false. The last value
  // can still be read afterwards.
  EXPECT_TRUE(rt.block_on(rx.changed())) << "the unseen value comes first";
  EXPECT_TRUE(rx.has_changed());
  EXPECT_FALSE(rt.block_on(rx.changed()));
  EXPECT_EQ(*rx.borrow(), 5);
}

TEST_F(WatchTest, CopiesKeepTheirOwnSeenVersion) {
  auto [tx, a] = runtime::watch<int>(0);
  tx.send(1);
  auto b = a;
  a.mark_seen();
  EXPECT_FALSE(a.has_changed());
  EXPECT_TRUE(b.has_changed());
  // A new subscriber starts at the current version, so the 1 sent earlier is not a change for it.
  EXPECT_FALSE(tx.subscribe().has_changed());
}

}  // namespace
