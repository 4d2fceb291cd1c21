/*
 * Checks how tasks start, finish, fail and are aborted, and how clocks, intervals, deadlines and
 * executors behave around them. A typical scenario is a coroutine that spawns small helper
 * coroutines, waits with eventually() until they sleep on the manual clock, then advances it and
 * checks what woke. Where the scenario itself is suspended in the call under test, a second task
 * acts as driver and moves the clock. Work that may outlive the scenario shares its flags through
 * shared_ptr, so that it can still set them safely late.
 */
#include "core/runtime/continuation.h"
#include "core/runtime/interval.h"
#include "core/runtime/runtime.h"
#include "lookup_support.h"
#include "runtime_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>

#include "test_support/bounded_thread.h"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using runtime_test::eventually;
using runtime_test::yield;

// The clock is declared first so that it outlives the runtime: work abandoned at a deadline still runs on the
// runtime's threads after the test body and may read the clock there, until the runtime joins them.
struct TaskTest : ::testing::Test {
  runtime::ManualClock clock;
  runtime::Runtime rt{1, 2};
};

net::awaitable<int> answer() { co_return 42; }
net::awaitable<int> fail() {
  throw std::runtime_error("boom");
  // Never reached, but it makes the function a coroutine: the exception is then thrown when the
  // result is awaited, not at the call.
  co_return 0;
}

// Sets `ended` when its frame goes away, however the task ends.
net::awaitable<void> sleep_forever(runtime::Clock& clock, std::shared_ptr<std::atomic<bool>> ended) {
  // Its destructor runs when the coroutine frame is destroyed, whether by return, exception or
  // abort. The flag is shared because the frame may go after the test has stopped looking.
  struct Mark {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Mark() { *flag = true; }
  } mark{std::move(ended)};
  co_await clock.sleep_for(std::chrono::hours(24));
}

TEST_F(TaskTest, JoinGivesTheValueOrRethrows) {
  auto scenario = [&]() -> net::awaitable<void> {
    auto ok = runtime::spawn(rt.executor(), answer());
    EXPECT_EQ(co_await ok.join(), 42);
    auto bad = runtime::spawn(rt.executor(), fail());
    EXPECT_THROW(co_await bad.join(), std::runtime_error);
  };
  rt.block_on(scenario());
}

TEST_F(TaskTest, DroppingTheHandleAbortsTheTask) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto scenario = [&]() -> net::awaitable<void> {
    {
      auto task = runtime::spawn(rt.executor(), sleep_forever(clock, ended));
      // Waiting for the sleeper makes sure that the task has started, so the drop at the closing
      // brace aborts a sleep in progress.
      const auto asleep = [&] { return clock.sleepers() == 1; };
      EXPECT_TRUE(co_await eventually(asleep));
    }
    const auto ended_now = [&] { return ended->load(); };
    // The abort is carried out on the runtime, not inside the handle's destructor, so the end has
    // to be waited for.
    EXPECT_TRUE(co_await eventually(ended_now));
    EXPECT_EQ(clock.sleepers(), 0u);
  };
  rt.block_on(scenario());
}

TEST_F(TaskTest, DetachedTaskRunsOn) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto scenario = [&]() -> net::awaitable<void> {
    // Without detach() the temporary handle would be destroyed at the end of this statement and
    // abort the task.
    runtime::spawn(rt.executor(), sleep_forever(clock, ended)).detach();
    const auto asleep = [&] { return clock.sleepers() == 1; };
    EXPECT_TRUE(co_await eventually(asleep));
    EXPECT_FALSE(*ended);
    clock.advance(std::chrono::hours(24));
    const auto ended_now = [&] { return ended->load(); };
    EXPECT_TRUE(co_await eventually(ended_now));
  };
  rt.block_on(scenario());
}

TEST_F(TaskTest, JoinForTimesOutOnTheClockAndAborts) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto scenario = [&]() -> net::awaitable<void> {
    auto task = runtime::spawn(rt.executor(), sleep_forever(clock, ended));
    auto driver = [](runtime::ManualClock& c) -> net::awaitable<void> {
      // The two sleepers are the task's 24 h sleep and the 2 s limit of join_for(). Advancing
      // before both are registered could leave the limit still ahead with nobody to move the
      // clock.
      const auto asleep = [&c] { return c.sleepers() == 2; };
      co_await eventually(asleep);
      // Reaches the 2 s limit but not the 24 h sleep, so the task can end only by being aborted.
      c.advance(2s);
    };
    auto drive = runtime::spawn(rt.executor(), driver(clock));
    auto got = co_await task.join_for(2s, clock);
    EXPECT_FALSE(got.has_value());
    const auto ended_now = [&] { return ended->load(); };
    EXPECT_TRUE(co_await eventually(ended_now));
    co_await drive.join();
  };
  rt.block_on(scenario());
}

// The clock never moves here, so the value has to arrive without the 1 s limit playing a part.
TEST_F(TaskTest, JoinForGivesTheValueInTime) {
  auto scenario = [&]() -> net::awaitable<void> {
    auto task = runtime::spawn(rt.executor(), answer());
    auto got = co_await task.join_for(1s, clock);
    EXPECT_EQ(got, 42);
  };
  rt.block_on(scenario());
}

TEST_F(TaskTest, SpawnBlockingResumesOnTheCallerWithValueOrException) {
  auto scenario = [&]() -> net::awaitable<void> {
    auto caller = std::this_thread::get_id();
    const auto where = [] { return std::this_thread::get_id(); };
    // The callable runs on another thread, but the coroutine continues on the one it left, as the
    // thread id checked after the await shows.
    auto pool_thread = co_await rt.spawn_blocking(where);
    EXPECT_NE(pool_thread, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    const auto throwing = []() -> int { throw std::runtime_error("x"); };
    // The exception crosses from the blocking thread to the awaiting coroutine; the call after it
    // covers a callable that returns nothing.
    EXPECT_THROW(co_await rt.spawn_blocking(throwing), std::runtime_error);
    const auto nothing = [] {};
    co_await rt.spawn_blocking(nothing);
  };
  rt.block_on(scenario());
}

TEST_F(TaskTest, BlockOnRethrows) { EXPECT_THROW(rt.block_on(fail()), std::runtime_error); }

TEST(BaseExecutor, PeelsEveryStrandDownToTheRuntime) {
  runtime::Runtime rt{1, 1};
  const net::any_io_executor plain = rt.executor();
  const net::any_io_executor once = net::make_strand(plain);
  const net::any_io_executor twice = net::make_strand(once);
  EXPECT_TRUE(runtime::base_executor(plain) == plain);
  EXPECT_TRUE(runtime::base_executor(once) == plain);
  EXPECT_TRUE(runtime::base_executor(twice) == plain);
  // Shows that a strand and its inner executor compare unequal, so the equalities above do come
  // from peeling.
  EXPECT_FALSE(twice == plain);
}

// Marked as a continuation, an operation still reaches the cancellation slot bound around it and still resumes
// the task on its own strand, whether it completes at once or later.
TEST(Continuation, KeepsTheBoundSlotAndTheTasksStrand) {
  runtime::Runtime rt{2, 1};
  auto scenario = []() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    // The pointer refers to the strand held inside ex, so it is valid only as long as ex is. It is
    // null if the task does not run on a strand of this exact type.
    const auto* strand = ex.target<net::strand<net::any_io_executor>>();
    EXPECT_NE(strand, nullptr);
    auto token = [] { return runtime::as_continuation(net::as_tuple(net::use_awaitable)); };

    // The expiry is the clock's epoch, already past, so this wait covers the operation that
    // completes at once.
    net::steady_timer due(ex, std::chrono::steady_clock::time_point{});
    auto [at_once] = co_await due.async_wait(token());
    EXPECT_FALSE(at_once);
    EXPECT_TRUE(strand->running_in_this_thread());

    net::cancellation_signal cancel;
    net::steady_timer never(ex, std::chrono::hours(1));
    // The handler is posted to the task's own strand, which the coroutine holds until it suspends
    // in the wait below. The signal therefore cannot be emitted before the slot has its handler.
    net::post(ex, [&] { cancel.emit(net::cancellation_type::terminal); });  // runs once the wait is in place
    auto [cancelled] = co_await never.async_wait(net::bind_cancellation_slot(cancel.slot(), token()));
    // The timer has an hour to go, so this error can only come from the signal reaching the slot.
    EXPECT_EQ(cancelled, net::error::operation_aborted);
    EXPECT_TRUE(strand->running_in_this_thread());
  };
  rt.block_on(scenario());
}

// A task started on the base of its parent's executor runs while the parent holds its own strand, so the two
// are not serialised; on the parent's executor itself it could not start until the parent's step ended.
TEST(BaseExecutor, ATaskStartedOnTheBaseRunsBesideItsParent) {
  // Two threads are needed because the parent blocks one of them while the child runs.
  runtime::Runtime rt{2, 1};
  auto scenario = []() -> net::awaitable<bool> {
    auto ex = co_await net::this_coro::executor;
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    // The promise comes in as a parameter and not as a capture: parameters are copied into the
    // coroutine frame, while captures stay in the lambda object.
    auto mark = [](std::shared_ptr<std::promise<void>> p) -> net::awaitable<void> {
      p->set_value();
      co_return;
    };
    // Spawned on ex itself, the child would queue behind the parent's blocked step and the wait
    // below would time out.
    auto child = runtime::spawn(runtime::base_executor(ex), mark(ran));
    // Blocks this step (and so the parent's strand) until the child has run, bounded.
    const bool beside = done.wait_for(test_support::kPatience) == std::future_status::ready;
    co_await child.join();
    co_return beside;
  };
  EXPECT_TRUE(rt.block_on(scenario()));
}

struct ClockTest : TaskTest {};

net::awaitable<void> sleep_and_record(runtime::Clock& clock, runtime::Clock::duration d, std::vector<int>& order,
                                      int id) {
  co_await clock.sleep_for(d);
  order.push_back(id);
}

TEST_F(ClockTest, AdvanceWakesDueSleepersInDeadlineOrder) {
  std::vector<int> order;
  auto scenario = [&]() -> net::awaitable<void> {
    // The tasks are spawned out of deadline order, and each id is the rank its deadline should
    // give it, so the order of spawning cannot pass for the order of waking.
    auto a = runtime::spawn(rt.executor(), sleep_and_record(clock, 30s, order, 3));
    auto b = runtime::spawn(rt.executor(), sleep_and_record(clock, 10s, order, 1));
    auto c = runtime::spawn(rt.executor(), sleep_and_record(clock, 20s, order, 2));
    auto d = runtime::spawn(rt.executor(), sleep_and_record(clock, 60s, order, 4));
    const auto start = clock.now();
    const auto asleep = [&] { return clock.sleepers() == 4; };
    co_await eventually(asleep);
    EXPECT_EQ(clock.deadlines(), (std::vector{start + 10s, start + 20s, start + 30s, start + 60s}));
    // At 9 s the earliest deadline, 10 s, is still ahead, so nothing may run even after a yield.
    clock.advance(9s);
    co_await yield();
    EXPECT_TRUE(order.empty());
    // Brings the clock to exactly 30 s: the sleeps of 10, 20 and 30 s are due, the last one right
    // at its deadline, and only the 60 s sleep remains.
    clock.advance(21s);
    const auto all_ran = [&] { return order.size() == 3; };
    co_await eventually(all_ran);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(clock.sleepers(), 1u);
    EXPECT_EQ(clock.deadlines(), std::vector{start + 60s}) << "woken waits leave the list";
  };
  rt.block_on(scenario());
}

TEST_F(ClockTest, SteadyClockSleeps) {
  auto scenario = [&]() -> net::awaitable<void> {
    auto& real = runtime::steady_clock();
    auto start = real.now();
    co_await real.sleep_for(5ms);
    EXPECT_GE(real.now() - start, 5ms);
  };
  rt.block_on(scenario());
}

struct IntervalCase {
  runtime::MissedTicks missed;
  // Lists the ticks that can be taken without waiting after a jump of 65 s, not counting the first
  // tick at 0 s.
  std::vector<int> due_after_65s;  // seconds after the start of the ticks that fire at once
  int next_due;                     // seconds after the start
};

class IntervalTest : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(IntervalTest, MissedTicks) {
  runtime::ManualClock clock;
  auto start = clock.now();
  runtime::Interval iv(clock, 20s, GetParam().missed);
  EXPECT_EQ(iv.try_tick(), start) << "the first tick is due at once";
  // Once the first tick is taken, the next is 20 s away and try_tick() returns nothing instead of
  // waiting.
  EXPECT_EQ(iv.try_tick(), std::nullopt);
  clock.advance(65s);
  std::vector<int> fired;
  while (auto t = iv.try_tick()) fired.push_back(static_cast<int>((*t - start) / 1s));
  EXPECT_EQ(fired, GetParam().due_after_65s);
  // Burst stays on the original grid, so after 20, 40 and 60 the next tick is at 80 s. Delay fires
  // the late tick once and counts a full period from then: 65 + 20 = 85 s.
  EXPECT_EQ((iv.deadline() - start) / 1s, GetParam().next_due);
}

INSTANTIATE_TEST_SUITE_P(Runtime, IntervalTest,
                         ::testing::Values(IntervalCase{runtime::MissedTicks::Burst, {20, 40, 60}, 80},
                                           IntervalCase{runtime::MissedTicks::Delay, {20}, 85}),
                         [](const ::testing::TestParamInfo<IntervalCase>& info) {
                           return std::string(info.param.missed == runtime::MissedTicks::Burst ? "Burst" : "Delay");
                         });

TEST_F(ClockTest, IntervalTickWaitsForTheClock) {
  auto scenario = [&]() -> net::awaitable<void> {
    runtime::Interval iv(clock, 2s, runtime::MissedTicks::Delay);
    auto start = clock.now();
    // The first tick is due at once, so this await needs no driver; the second one does.
    EXPECT_EQ(co_await iv.tick(), start);
    auto driver = [](runtime::ManualClock& c) -> net::awaitable<void> {
      const auto asleep = [&c] { return c.sleepers() == 1; };
      co_await eventually(asleep);
      c.advance(2s);
    };
    auto drive = runtime::spawn(rt.executor(), driver(clock));
    // This scenario is suspended in the tick, so the driver task has to advance the clock once it
    // sees the sleeper.
    EXPECT_EQ(co_await iv.tick(), start + 2s);
    co_await drive.join();
  };
  rt.block_on(scenario());
}

}  // namespace

namespace {

net::awaitable<int> late_answer(runtime::Clock& clock) {
  co_await clock.sleep_for(10s);
  co_return 42;
}

TEST_F(TaskTest, WithinGivesTheValueOrGivesUpAtTheDeadline) {
  auto scenario = [&]() -> net::awaitable<void> {
    // The answer is ready at once, so the deadline of 1 s is never reached and the clock need not
    // move.
    EXPECT_EQ(co_await runtime::within(runtime::Deadline::after(clock, 1s), answer()), 42);
    auto driver = [](runtime::ManualClock& c) -> net::awaitable<void> {
      // The two sleepers are the deadline at 2 s and the work's own sleep until 10 s; the advance
      // of 2 s reaches only the first.
      const auto asleep = [&c] { return c.sleepers() == 2; };
      co_await eventually(asleep);
      c.advance(2s);
    };
    auto drive = runtime::spawn(rt.executor(), driver(clock));
    EXPECT_EQ(co_await runtime::within(runtime::Deadline::after(clock, 2s), late_answer(clock)), std::nullopt);
    co_await drive.join();
    const auto idle = [&] { return clock.sleepers() == 0; };
    // A sleeper left over would mean that the work was still waiting for its 10 s after within()
    // had given up on it.
    EXPECT_TRUE(co_await eventually(idle)) << "the late work was aborted";
  };
  rt.block_on(scenario());
}

TEST_F(TaskTest, WorkUnderAPassedDeadlineIsNotStarted) {
  auto scenario = [&]() -> net::awaitable<void> {
    auto started = std::make_shared<bool>(false);
    auto work = [](std::shared_ptr<bool> flag) -> net::awaitable<int> {
      *flag = true;
      co_return 1;
    };
    // A deadline equal to the present moment already counts as passed.
    const runtime::Deadline passed(clock, clock.now());
    // Calling work() only creates the coroutine. Its body would run when awaited, so the flag
    // stays false if within() never starts it.
    EXPECT_EQ(co_await runtime::within(passed, work(started)), std::nullopt);
    EXPECT_FALSE(*started);
  };
  rt.block_on(scenario());
}

// Two steps: a lookup that nothing can cancel, then a second step that must not start once the deadline passed.
net::awaitable<int> lookup_then_step(runtime::Deadline deadline, std::shared_ptr<std::atomic<bool>> second) {
  auto lookup = runtime::resolve("slow.example", "80");
  auto found = co_await std::move(lookup);
  // The lookup may return long after the deadline, so the time is checked again before the second
  // step begins.
  if (deadline.passed()) co_return -1;
  *second = true;
  co_return found ? 1 : 0;
}

TEST_F(TaskTest, ADeadlinePassingDuringALookupEndsTheWorkAtThatMoment) {
  lookup_test::HeldLookup held;
  // The replacement lookup is set on the execution context behind the runtime's executor, which
  // ties it to this test's runtime.
  runtime::set_lookup(net::query(rt.executor(), net::execution::context), held.fn());
  auto second = std::make_shared<std::atomic<bool>>(false);
  auto scenario = [&]() -> net::awaitable<void> {
    const auto deadline = runtime::Deadline::after(clock, 10s);
    auto bounded = runtime::spawn(rt.executor(), runtime::within(deadline, lookup_then_step(deadline, second)));
    // The only sleeper is the deadline of within(), since the lookup does not wait on the manual
    // clock.
    const auto asleep = [&] { return clock.sleepers() == 1; };
    EXPECT_TRUE(co_await eventually(asleep));
    EXPECT_TRUE(held.entered(1));
    // Stops one nanosecond short to show that the work is not given up early; the next advance
    // lands exactly on 10 s.
    clock.advance(10s - 1ns);
    EXPECT_EQ(clock.sleepers(), 1u) << "the deadline is still ahead";
    EXPECT_FALSE(bounded.is_finished());
    clock.advance(1ns);
    const auto finished = [&] { return bounded.is_finished(); };
    EXPECT_TRUE(co_await eventually(finished)) << "the held lookup is abandoned";
    EXPECT_EQ(co_await bounded.join(), std::nullopt);
  };
  rt.block_on(scenario());
  // The lookup is held until the scenario is over, so within() must have ended without its result.
  // Releasing it now gives the abandoned work its chance to go on, which the last check rules out.
  held.release();
  EXPECT_TRUE(held.returned(1));
  EXPECT_FALSE(*second) << "no step starts after the deadline";
}

// Aborting this coroutine cancels only its wait. It refers to the task without owning it, so the
// task must outlive it.
net::awaitable<void> join_of(runtime::Task<int>& task) { (void)co_await task.join(); }

TEST_F(TaskTest, ACancelledJoinLeavesTheTaskAndItsResult) {
  auto scenario = [&]() -> net::awaitable<void> {
    auto worker = runtime::spawn(rt.executor(), late_answer(clock));
    auto joiner = runtime::spawn(rt.executor(), join_of(worker));
    // The one sleeper is the worker's 10 s sleep; the joiner waits for the task, not for the
    // clock.
    const auto asleep = [&] { return clock.sleepers() == 1; };
    co_await eventually(asleep);
    joiner.abort();
    EXPECT_THROW(co_await joiner.join(), boost::system::system_error);
    EXPECT_FALSE(worker.is_finished());
    clock.advance(10s);
    // A second join still gets the value, so the cancelled one neither consumed the result nor
    // stopped the worker.
    EXPECT_EQ(co_await worker.join(), 42);
  };
  rt.block_on(scenario());
}

// Failures of detached tasks, counted through the failure report.
std::atomic<int> reported{0};
void count_report(std::string_view) { ++reported; }

// Sets `failing`, then fails at once: the task ends in the same step.
net::awaitable<void> fail_now(std::shared_ptr<std::atomic<bool>> failing) {
  failing->store(true);
  throw std::runtime_error("boom");
  co_return;
}

// Each pass detaches a task while its worker thread is ending it, after a spin that keeps adjusting itself to
// where the task is marked done, so the detach keeps landing on every side of that moment. Whichever side
// sees the failure first, it is reported exactly once.
TEST(DetachedTask, FailureIsReportedOnceWhenTheDetachRacesItsEnd) {
  runtime::set_failure_report(count_report);
  // Takes the report function out again when the test scope is left, so later tests do not count
  // into it.
  struct Restore {
    ~Restore() { runtime::set_failure_report(nullptr); }
  } restore;
  reported = 0;
  net::io_context io;
  // Keeps the context from running out of work between passes. A poll() that found no work left
  // would stop the context, and tasks spawned later would not run.
  auto guard = net::make_work_guard(io);
  std::atomic<bool> last_pass{false};
  // The worker polls without sleeping, so that it takes up each task at once and the ends stay in step with
  // the detaches.
  test_support::BoundedThread worker(
      [&] {
        while (!last_pass) io.poll();
        // Runs what is still queued after the last pass and returns once no work is left.
        io.run();
      },
      "the worker");

  // The fixed seed gives the same sequence of jitter in every run.
  std::minstd_rand jitter(24);
  unsigned edge = 64;  // spins after which the task is usually done
  int passes = 0;
  const auto give_up = std::chrono::steady_clock::now() + 1s;
  for (; passes < 20000 && std::chrono::steady_clock::now() < give_up; ++passes) {
    auto failing = std::make_shared<std::atomic<bool>>(false);
    auto task = runtime::spawn(io.get_executor(), fail_now(failing));
    while (!failing->load() && std::chrono::steady_clock::now() < give_up) {
    }
    // Spins between half and one and a half times the edge: with an edge of 64 that is 32 to 96
    // steps, so detaches fall on both sides of the task's end. The atomic counter keeps the empty
    // loop from being optimised away.
    std::atomic<unsigned> spin = edge / 2 + jitter() % (edge + 1);
    while (spin.fetch_sub(1, std::memory_order_relaxed) > 0) {
    }
    // Read before the detach, since the handle gives up the task there.
    const bool done = task.is_finished();
    task.detach();
    // Moves the edge by about a sixteenth towards the task's end: from 64 down to 60 if the task
    // was done, up to 69 if not. The added 1 lets it grow even below 16, where edge / 16 is zero,
    // and the floor of 1 keeps it positive.
    edge = done ? std::max(edge - edge / 16, 1u) : edge + edge / 16 + 1;
  }
  // While the guard exists, the worker's final run() cannot return and the join below would reach
  // its limit.
  guard.reset();
  last_pass = true;
  worker.join_within(test_support::kPatience);
  // Every pass fails exactly one task, so a lost report makes the count too low and a double one
  // too high. The worker has been joined, so no report can still be on its way.
  EXPECT_EQ(reported.load(), passes);
}

}  // namespace
