/*
 * Checks which arm runtime::select lets win and that losing, disabled or aborted arms consume
 * nothing. In most tests a coroutine run on the runtime selects over channels, watches, intervals,
 * deadlines and tasks, while other tasks or plain threads feed those sources. Tests that move the
 * manual clock first wait for the expected clock.sleepers() count, because a wait registered after
 * an advance would count its deadline from the later time. Afterwards the sources are probed
 * directly to see whether anything was taken from them.
 */
#include "core/runtime/select.h"
#include "core/util/dispatch.h"
#include "runtime_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using runtime_test::eventually;
using runtime_test::yield;

// The clock is declared first so that it outlives the runtime, whose threads may still run aborted work that
// reads it until they are joined.
struct SelectTest : ::testing::Test {
  runtime::ManualClock clock;
  runtime::Runtime rt{1, 2};
};

TEST_F(SelectTest, TakesExactlyOneItemAndStartsAtARandomArm) {
  auto [atx, arx] = runtime::unbounded<int>();
  auto [btx, brx] = runtime::unbounded<int>();
  constexpr int passes = 2000;
  // Both queues are filled before the first select. Each of the 2000 passes takes one item, so
  // neither queue can run dry and both arms are ready on every pass.
  for (int i = 0; i < passes; ++i) {
    atx.send(i);
    btx.send(i);
  }
  auto scenario = [&]() -> net::awaitable<std::array<int, 2>> {
    std::array<int, 2> wins{};
    for (int i = 0; i < passes; ++i) {
      auto r = co_await runtime::select(runtime::recv(arx), runtime::recv(brx));
      ++wins[r.index()];
    }
    co_return wins;
  };
  auto wins = rt.block_on(scenario());
  EXPECT_EQ(wins[0] + wins[1], passes);
  // With both always ready, each arm wins about half the passes (bounds are over 8 standard deviations wide).
  EXPECT_GT(wins[0], passes * 40 / 100);
  // For 2000 fair picks the standard deviation is about 22, so the bound of 800 lies almost 9
  // deviations below the mean of 1000.
  EXPECT_GT(wins[1], passes * 40 / 100);
  // Nothing was lost: what is left plus what was taken is what was sent, in order.
  int left_a = 0, left_b = 0;
  // Each queue was sent 0 to 1999 in order, so the first item left equals that arm's number of
  // wins: after 990 wins the next value must be 990.
  int expect_a = wins[0], expect_b = wins[1];
  while (auto v = arx.try_recv()) EXPECT_EQ(*v, expect_a + left_a++);
  while (auto v = brx.try_recv()) EXPECT_EQ(*v, expect_b + left_b++);
  EXPECT_EQ(wins[0] + left_a, passes);
  EXPECT_EQ(wins[1] + left_b, passes);
}

TEST_F(SelectTest, AnItemArrivingOnALosingArmWhileWaitingStaysQueued) {
  auto [atx, arx] = runtime::unbounded<int>();
  auto [btx, brx] = runtime::unbounded<int>();
  auto scenario = [&]() -> net::awaitable<void> {
    for (int round = 0; round < 200; ++round) {
      // The sends come from a plain thread, so they can land before the select starts, while it
      // waits or as it wakes, and either arm may win.
      test_support::BoundedThread sender([&atx = atx, &btx = btx, round] {
        atx.send(round);
        btx.send(round);
      }, "the sender");
      auto r = co_await runtime::select(runtime::recv(arx), runtime::recv(brx));
      // Both sends must be over before the loser is probed; otherwise its queue could still be
      // empty simply because the second send had not happened yet.
      sender.join_within(test_support::kPatience);
      // Taking the loser's item also empties both queues, so the next round starts with nothing
      // left over.
      auto other = r.index() == 0 ? brx.try_recv() : arx.try_recv();
      EXPECT_EQ(other, round) << "the loser's item must stay queued";
      auto winner = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
      EXPECT_EQ(winner, round);
    }
  };
  runtime_test::block_within(rt, scenario(), "the rounds of sends and selects");
}

TEST_F(SelectTest, DisabledAndDroppedOutArmsNeverFire) {
  auto [tx, rx] = runtime::unbounded<int>();
  // Moving the only sender into a scoped local destroys it at the closing brace, which closes the
  // channel. The watch below loses its sender in the same way.
  auto [closed_tx, closed_rx] = runtime::unbounded<int>();
  { auto gone = std::move(closed_tx); }
  auto [wtx, wrx] = runtime::watch<int>(0);
  { auto gone = std::move(wtx); }
  runtime::Task<int> none;
  auto scenario = [&]() -> net::awaitable<void> {
    // The item gives the disabled arm something it could wrongly take; the check after the loop
    // finds it still queued.
    tx.send(1);
    // Repeated because the starting arm is random: a single pass could miss an arm that fires
    // wrongly.
    for (int i = 0; i < 50; ++i) {
      // Arms 0 to 4 are out for different reasons: disabled, closed, watch without a sender, no
      // deadline, empty task. Arm 5 has a deadline equal to the present moment, so it is due
      // without any advance of the clock.
      auto r = co_await runtime::select(runtime::only_if(false, runtime::recv(rx)), runtime::recv(closed_rx),
                                        runtime::changed(wrx), runtime::until(clock, std::nullopt),
                                        runtime::joined(none), runtime::until(clock, clock.now()));
      EXPECT_EQ(r.index(), 5u);
    }
    EXPECT_EQ(rx.try_recv(), 1) << "a disabled arm takes nothing";
    auto r = co_await runtime::select(runtime::recv_or_end(closed_rx));
    EXPECT_EQ(std::get<0>(r), std::nullopt) << "recv_or_end fires at the end";
  };
  rt.block_on(scenario());
}

// Ends only by being aborted, and reports a failure for any arm that fires. It keeps references,
// so the receivers and the interval must outlive the task.
net::awaitable<void> select_forever(runtime::Receiver<int>& a, runtime::WatchReceiver<int>& w, runtime::Interval& iv) {
  for (;;) {
    auto r = co_await runtime::select(runtime::recv(a), runtime::changed(w), runtime::tick(iv));
    ADD_FAILURE() << "arm " << r.index() << " fired";
  }
}

TEST_F(SelectTest, AnAbortedSelectTakesNothing) {
  auto [tx, rx] = runtime::unbounded<int>();
  auto [wtx, wrx] = runtime::watch<int>(0);
  runtime::Interval iv(clock, 20s, runtime::MissedTicks::Burst);
  // Uses up the tick that is due at once, so the next one is due at 20 s and the tick arm has to
  // wait.
  ASSERT_TRUE(iv.try_tick());
  auto scenario = [&]() -> net::awaitable<void> {
    auto task = runtime::spawn(rt.executor(), select_forever(rx, wrx, iv));
    // The one sleeper is the wait for the tick. Once it is there, the select is parked and the
    // abort hits a waiting select, not one that has yet to start.
    const auto asleep = [&] { return clock.sleepers() == 1; };
    EXPECT_TRUE(co_await eventually(asleep));
    task.abort();
    EXPECT_THROW(co_await task.join(), boost::system::system_error);
    EXPECT_EQ(clock.sleepers(), 0u) << "the losing waits were cancelled";
    // Every source is made ready only after the abort. A waiter left behind by the select would
    // take the item, the change or the tick, and one of the checks below would fail.
    tx.send(1);
    wtx.send(1);
    clock.advance(20s);
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_TRUE(wrx.has_changed());
    EXPECT_TRUE(iv.try_tick());
  };
  rt.block_on(scenario());
}

// The shape of the engine's connected loop: periodic ticks, channels, a watch, an optional deadline, a background
// task and quit, all on a manual clock.
struct Loop {
  struct Arm {
    // Each value is the position of its arm in the select in run(), and it also serves as the
    // index for std::get, so the two orders must change together.
    enum Input : std::size_t { keepalive, command, status, still, readers, upgrade, background, quit, last = quit };
  };

  runtime::Clock& clock;
  runtime::Receiver<std::string>& commands;
  runtime::Receiver<int>& status;
  runtime::WatchReceiver<int>& stills;
  runtime::Receiver<util::Unit>& quit;
  runtime::Task<int>& background;
  // Gets one entry for each arm that fires, in order. The test waits on its size to learn that the
  // loop has dealt with an input.
  std::vector<std::string> log;

  net::awaitable<void> run() {
    runtime::Interval keepalive(clock, 20s, runtime::MissedTicks::Burst);
    runtime::Interval readers(clock, 2s, runtime::MissedTicks::Delay);
    keepalive.try_tick();  // the first, immediate keep-alive tick is consumed at connect
    // While empty, the upgrade arm takes no part in the select.
    std::optional<runtime::Clock::time_point> upgrade;
    bool direct = false;
    for (;;) {
      // The arms are built anew on each pass, so a change to direct or upgrade counts from the
      // next select. The intervals live outside the loop and keep their schedule across passes.
      auto r = co_await runtime::select(runtime::as<Arm::keepalive>(runtime::tick(keepalive)),
                                        runtime::as<Arm::command>(runtime::recv(commands)),
                                        runtime::as<Arm::status>(runtime::recv(status)),
                                        runtime::as<Arm::still>(runtime::changed(stills)),
                                        runtime::as<Arm::readers>(runtime::only_if(direct, runtime::tick(readers))),
                                        runtime::as<Arm::upgrade>(runtime::until(clock, upgrade)),
                                        runtime::as<Arm::background>(runtime::joined(background)),
                                        runtime::as<Arm::quit>(runtime::recv_or_end(quit)));
      switch (util::alternative<Arm::Input>(r)) {
        case Arm::keepalive: log.push_back("keepalive"); break;
        case Arm::command: {
          auto& c = std::get<Arm::command>(r);
          log.push_back("command " + c);
          if (c == "direct") direct = true;
          // The deadline counts from the moment the command is handled, not from when it was sent.
          if (c == "upgrade") upgrade = clock.now() + 60s;
          break;
        }
        case Arm::status: log.push_back("status " + std::to_string(std::get<Arm::status>(r))); break;
        // Reads the current value from the receiver, so several sends seen as one change log only
        // the latest.
        case Arm::still: log.push_back("still " + std::to_string(*stills.borrow())); break;
        case Arm::readers: log.push_back("readers"); break;
        case Arm::upgrade:
          log.push_back("upgrade");
          // Without the reset the deadline would stay in the past and this arm would be ready on
          // every later pass.
          upgrade.reset();
          break;
        case Arm::background: log.push_back("background " + std::to_string(std::get<Arm::background>(r))); break;
        case Arm::quit: log.push_back("quit"); co_return;
      }
    }
  }
};

net::awaitable<int> background_work(runtime::Clock& clock) {
  co_await clock.sleep_for(5s);
  co_return 7;
}

TEST_F(SelectTest, EngineShapedLoop) {
  auto [ctx, crx] = runtime::unbounded<std::string>();
  auto [stx, srx] = runtime::unbounded<int>();
  auto [wtx, wrx] = runtime::watch<int>(0);
  auto [qtx, qrx] = runtime::unbounded<util::Unit>();
  auto scenario = [&]() -> net::awaitable<std::vector<std::string>> {
    auto background = runtime::spawn(rt.executor(), background_work(clock));
    Loop loop{clock, crx, srx, wrx, qrx, background, {}};
    auto engine = runtime::spawn(rt.executor(), loop.run());
    // Parked: keep-alive, background sleep (readers and upgrade are out).
    auto parked = [&](std::size_t n) { return eventually([&, n] { return clock.sleepers() == n; }); };
    // The count is copied into the predicate because eventually() is a lazy coroutine: it first
    // runs when awaited, after this lambda and its parameter are gone.
    auto settled = [&](std::size_t n) { return eventually([&, n] { return loop.log.size() == n; }); };
    EXPECT_TRUE(co_await parked(2));
    ctx.send("hello");
    EXPECT_TRUE(co_await settled(1));
    test_support::BoundedThread([&stx = stx] { stx.send(3); }, "the status sender")
        .join_within(test_support::kPatience);
    EXPECT_TRUE(co_await settled(2));
    wtx.send(9);
    wtx.send(10);
    EXPECT_TRUE(co_await settled(3));
    // At 5 s only the background sleep is due; the keep-alive waits until 20 s.
    clock.advance(5s);
    EXPECT_TRUE(co_await settled(4));
    ctx.send("direct");  // the readers arm takes part from now on; its first tick is due at once
    // Entry 5 is the command itself and entry 6 the readers tick it lets in.
    EXPECT_TRUE(co_await settled(6));
    // At 7 s the second readers tick is due, 2 s after the first.
    clock.advance(2s);
    EXPECT_TRUE(co_await settled(7));
    ctx.send("upgrade");  // deadline at 67 s
    EXPECT_TRUE(co_await settled(8));
    clock.advance(61s);  // at 68 s: keep-alive ticks of 20, 40 and 60 s in a burst; one late readers tick; upgrade
    // The jump adds three keep-alives, one readers tick and one upgrade to the 8 entries, which
    // makes 13.
    EXPECT_TRUE(co_await settled(13));
    qtx.send({});
    auto ended = co_await engine.join_for(test_support::kPatience);  // real time: a loop deaf to quit fails
    EXPECT_TRUE(ended) << "the loop did not end on quit";
    co_return loop.log;
  };
  auto log = rt.block_on(scenario());
  auto count = [&](const std::string& what) { return std::count(log.begin(), log.end(), what); };
  EXPECT_EQ(log[0], "command hello");
  EXPECT_EQ(log[1], "status 3");
  EXPECT_EQ(log[2], "still 10") << "two sends before the loop looked: one change, the latest value";
  EXPECT_EQ(log[3], "background 7");
  EXPECT_EQ(log[4], "command direct");
  EXPECT_EQ(log[5], "readers");
  EXPECT_EQ(log.size(), 14u);
  // The entries from the last jump are counted rather than checked by position, since several arms
  // are ready together and the random start decides their order.
  EXPECT_EQ(count("keepalive"), 3);
  EXPECT_EQ(count("upgrade"), 1);
  // The readers ticks come at 5 s, 7 s and 68 s; with Delay the tick missed at 9 s fires once and
  // is not made up for.
  EXPECT_EQ(count("readers"), 3);
  EXPECT_EQ(log.back(), "quit");
}

net::awaitable<int> nap(runtime::Clock& clock) {
  co_await clock.sleep_for(1s);
  co_return 1;
}

// Alternates between work on another strand and a select, as the engine does with its sends and its inputs.
net::awaitable<void> send_then_select(runtime::Clock& clock, runtime::Receiver<int>& rx, net::any_io_executor other) {
  for (;;) {
    // A new strand for each pass keeps the nap off the caller's strand, so its end and the
    // caller's abort can run on different threads.
    auto op = runtime::run_on(net::make_strand(other), nap(clock));
    (void)co_await std::move(op);
    auto r = co_await runtime::select(runtime::recv(rx), runtime::until(clock, clock.now() + 1s));
    (void)r;
  }
}

// Aborting a task while the work it awaits on another strand is finishing used to run a cancellation handler
// that was already freed (Asio's co_spawn with use_awaitable); aborts land at every stage of the loop here.
TEST(SelectAbort, AbortWhileWorkOnAnotherStrandFinishesIsSafe) {
  runtime::ManualClock clock;  // outlives the runtime and the tasks aborted on it
  runtime::Runtime rt{3, 1};
  auto [tx, rx] = runtime::unbounded<int>();
  // Checks without pausing, so that the abort below follows the advance closely.
  auto until = [](auto done) { return test_support::poll_until(done, test_support::kPatience, 0ms); };
  for (int i = 0; i < 200; ++i) {
    auto task = runtime::spawn(rt.executor(), send_then_select(clock, rx, rt.executor()));
    // Makes 1 to 5 advances before the abort. Even steps end the nap and odd ones end the select,
    // so i % 5 == 0 aborts around the end of the first nap and i % 5 == 1 around the end of the
    // first select.
    for (int step = 0; step <= i % 5; ++step) {
      // The loop is in either the nap or the select, never both, so one sleeper means it is parked
      // and the advance will wake it.
      ASSERT_TRUE(until([&] { return clock.sleepers() == 1; })) << i;
      clock.advance(1s);  // the work (or the select) ends just as the abort arrives
    }
    task.abort();
    ASSERT_TRUE(until([&] { return task.is_finished(); })) << i;
    EXPECT_THROW(task.take(), boost::system::system_error);
    // The count must be back at zero before the next round, or a leftover sleeper would satisfy
    // that round's wait for one sleeper too early.
    EXPECT_TRUE(until([&] { return clock.sleepers() == 0; })) << "the work was aborted with its caller";
  }
}

TEST_F(SelectTest, QuitFiresWhenTheChannelCloses) {
  auto [qtx, qrx] = runtime::unbounded<util::Unit>();
  // The closure owns the only sender, so the channel closes when the closure is destroyed, without
  // any quit message being sent.
  test_support::BoundedThread([q = std::move(qtx)] {}, "the quit sender's owner").join_within(test_support::kPatience);
  auto r = runtime_test::block_within(
      rt, runtime::select(runtime::recv_or_end(qrx), runtime::until(clock, std::nullopt)), "the closed quit channel");
  EXPECT_EQ(r.index(), 0u);
}

}  // namespace

namespace {

// Each select yields one item, so the result is the number of items received. Channels that reach
// their end early drop out while the others go on, and the loop stops once all three are drained.
net::awaitable<int> drain_all(runtime::Receiver<int>& a, runtime::Receiver<int>& b, runtime::Receiver<int>& c) {
  int taken = 0;
  while (!(a.is_drained() && b.is_drained() && c.is_drained())) {
    auto r = co_await runtime::select(runtime::recv(a), runtime::recv(b), runtime::recv(c));
    ++taken;
    (void)r;
  }
  co_return taken;
}

TEST(SelectStress, ManyWorkersAndPlainThreadProducersLoseNothing) {
  runtime::Runtime rt{4, 1};
  auto [atx, arx] = runtime::unbounded<int>();
  auto [btx, brx] = runtime::unbounded<int>();
  auto [ctx, crx] = runtime::unbounded<int>();
  constexpr int each = 3000;
  std::vector<test_support::BoundedThread> producers;
  // Each producer takes its sender over, so its channel closes after the last send. A sender kept
  // here would leave the channel open and drain_all() waiting.
  for (auto* tx : {&atx, &btx, &ctx})
    producers.emplace_back([tx = std::move(*tx)] {
      for (int i = 0; i < each; ++i) tx.send(i);
    }, "a producer");
  EXPECT_EQ(runtime_test::block_within(rt, drain_all(arx, brx, crx), "the drain of every producer"), 3 * each);
  for (auto& p : producers) p.join_within(test_support::kPatience);
}

}  // namespace

namespace {

// The channel must stay open and silent, so that only the interval can end a select. The first
// tick is due at once, so three ticks span about two periods.
net::awaitable<int> three_real_ticks(runtime::Interval& iv, runtime::Receiver<int>& never) {
  int ticks = 0;
  while (ticks < 3) {
    auto r = co_await runtime::select(runtime::recv(never), runtime::tick(iv));
    if (r.index() == 1) ++ticks;
  }
  co_return ticks;
}

TEST_F(SelectTest, RealClockTicksAndPlainThreadAdvance) {
  runtime::Interval iv(runtime::steady_clock(), 2ms, runtime::MissedTicks::Delay);
  auto [tx, rx] = runtime::unbounded<int>();
  EXPECT_EQ(runtime_test::block_within(rt, three_real_ticks(iv, rx), "three ticks of the real clock"), 3);

  // The manual clock may be advanced from a thread outside the runtime.
  auto scenario = [&]() -> net::awaitable<void> {
    // Waits for a sleeper before advancing. An earlier advance would shift the deadline, computed
    // from clock.now(), to a second later, and nothing would move the clock again.
    test_support::BoundedThread advancer([&] {
      EXPECT_TRUE(test_support::poll_until([&] { return clock.sleepers() > 0; })) << "the select did not wait";
      clock.advance(1s);
    }, "the advancer");
    auto r = co_await runtime::select(runtime::recv(rx), runtime::until(clock, clock.now() + 1s));
    EXPECT_EQ(r.index(), 1u);
    advancer.join_within(test_support::kPatience);
  };
  runtime_test::block_within(rt, scenario(), "the select woken by the advancer");
}

}  // namespace
