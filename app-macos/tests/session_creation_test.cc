// Session creation: what each answer comes to, and the retries with back-off on the manual clock.
#include "mac/creation.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "core/runtime/task.h"
#include "test_support/poll.h"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using creation::CreateOutcome;

// Stands for a reply that did arrive, whatever its status, so it is the success side of the
// outcome; the failures of the transport are built from util::Err in the table.
http::Outcome<http::Response> answer(long status, std::string body) {
  return http::Response{status, {}, std::move(body)};
}

TEST(SessionCreation, EachAnswerComesToItsOutcome) {
  const session::Created good{"sess1", "key1", "token1"};
  struct Case {
    const char* name;
    http::Outcome<http::Response> answer;
    CreateOutcome want;
  };
  // Only a 201 can create a session: the 200 row has a complete body and is still retried. The
  // columns in the decoding errors come from the bodies: "oops" fails at column 1, while the body
  // without a token is 31 characters long and is found incomplete at its closing brace, column 31.
  const Case cases[] = {
      {"created", answer(201, R"({"id":"sess1","hostKey":"key1","publishToken":"token1","extra":1})"), good},
      {"transport failure", util::Err{http::Error{http::Error::Kind::Transport, "Connection refused"}},
       creation::Retry{"Connection refused"}},
      {"time-out", util::Err{http::Error{http::Error::Kind::Timeout, "Operation timed out"}},
       creation::Retry{"Operation timed out"}},
      {"HTTP 200 is no creation", answer(200, R"({"id":"sess1","hostKey":"key1","publishToken":"token1"})"),
       creation::Retry{"HTTP 200"}},
      {"other 2xx", answer(204, ""), creation::Retry{"HTTP 204"}},
      {"server error", answer(500, "oops"), creation::Retry{"HTTP 500"}},
      {"201 that is no JSON", answer(201, "oops"),
       creation::Retry{"error decoding response body: expected value at line 1 column 1"}},
      {"201 missing a member", answer(201, R"({"id":"sess1","hostKey":"key1"})"),
       creation::Retry{"error decoding response body: missing field `publishToken` at line 1 column 31"}},
      {"201 with a malformed token", answer(201, R"({"id":"sess1","hostKey":"key1","publishToken":"a b"})"),
       creation::Refused{"The server sent an invalid session."}},
      {"401", answer(401, "{}"), creation::Rejected{}},
      {"429 with a message", answer(429, R"({"message":"Too many"})"), creation::Refused{"Too many"}},
      {"503 that is no JSON", answer(503, "busy"), creation::Refused{"The server refused the stream."}},
      {"503 with a null message", answer(503, R"({"message":null})"),
       creation::Refused{"The server refused the stream."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = creation::classify(c.answer);
    // This has to stop the case on a mismatch, since std::get below throws when the expected
    // variant holds another alternative. For a rejection, which has no further check below, it is
    // the whole comparison.
    ASSERT_EQ(got.index(), c.want.index());
    if (auto* created = std::get_if<session::Created>(&got)) {
      EXPECT_EQ(*created, std::get<session::Created>(c.want));
    }
    if (auto* retry = std::get_if<creation::Retry>(&got)) {
      EXPECT_EQ(retry->reason, std::get<creation::Retry>(c.want).reason);
    }
    if (auto* refused = std::get_if<creation::Refused>(&got)) {
      EXPECT_EQ(refused->text, std::get<creation::Refused>(c.want).text);
    }
  }
}

/// The attempts answer from a script; warnings are collected. Everything runs on the one worker of `rt`. The
/// clock is declared first so that it outlives the runtime, whose worker may still read it until joined.
struct Retries : ::testing::Test {
  runtime::ManualClock clock;
  runtime::Runtime rt{1, 1};
  // The fixture keeps the sending half alive, because losing it counts as a quit and would end the
  // back-off of every test.
  std::pair<runtime::Sender<util::Unit>, runtime::Receiver<util::Unit>> quit = runtime::unbounded<util::Unit>();
  // Guards the script, the attempt count and the warnings, which the worker changes while the test
  // thread reads them.
  std::mutex mutex;
  std::deque<CreateOutcome> script;
  int attempts = 0;
  std::vector<std::string> warnings;

  // The script must hold an entry before the task starts. Its last entry is never popped, so a
  // surplus attempt gets the same answer again and shows up in the count instead of reading an
  // empty deque.
  std::function<net::awaitable<CreateOutcome>()> attempt = [this]() -> net::awaitable<CreateOutcome> {
    std::lock_guard lock(mutex);
    ++attempts;
    CreateOutcome next = script.front();
    if (script.size() > 1) script.pop_front();
    co_return next;
  };
  std::function<void(std::string_view)> warn = [this](std::string_view text) {
    std::lock_guard lock(mutex);
    warnings.emplace_back(text);
  };

  runtime::Task<creation::Settled> start() {
    return runtime::spawn(rt.executor(), creation::create(attempt, clock, quit.second, warn));
  }

  /// True once the task, after `n` attempts, waits on the clock for `delay` from now and for nothing else; false
  /// when that does not come about within the (generous) limit of test_support::poll_until.
  bool parked_after(int n, runtime::Clock::duration delay) {
    // Computed once, before polling, as the manual clock moves only when a test advances it. After
    // an advance of 1 s, a delay of 2 s gives a deadline 3 s from the start.
    const std::vector<runtime::Clock::time_point> wanted = {clock.now() + delay};
    return test_support::poll_until([&] {
      std::lock_guard lock(mutex);
      // The count alone would be true too early: it rises inside the attempt, before the task has
      // begun its wait. Advancing the clock at that point would shift the deadline.
      return attempts == n && clock.deadlines() == wanted;
    });
  }

  creation::Settled finish(runtime::Task<creation::Settled>& task) {
    return rt.block_on([&]() -> net::awaitable<creation::Settled> {
      // The limit runs on the real clock, since nobody advances the manual one here and a stuck
      // task would otherwise hang the test.
      auto joined = task.join_for(test_support::kPatience, runtime::steady_clock());
      auto value = co_await std::move(joined);
      if (!value) throw std::runtime_error("the creation did not end");
      co_return std::move(*value);
    }());
  }
};

TEST_F(Retries, WaitTheBackOffOfEachAttemptThenTakeTheSession) {
  // The delay doubles from 1 s to 16 s; the next doubling would be 32 s and is capped at 30 s. The
  // second 30 s shows that the cap holds.
  const std::vector<std::chrono::seconds> waits = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  // Each failure gets its own status, 500 to 506, so a warning can be matched to the attempt that
  // caused it.
  for (std::size_t i = 0; i < waits.size(); ++i) script.push_back(creation::Retry{"HTTP " + std::to_string(500 + i)});
  script.push_back(session::Created{"sess1", "key1", "token1"});
  auto task = start();
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(parked_after(static_cast<int>(i) + 1, waits[i]));
    {
      std::lock_guard lock(mutex);
      ASSERT_EQ(warnings.size(), i + 1);
      // For i = 5 this is "Server unreachable (HTTP 505); trying again in 30 s (attempt 6)".
      EXPECT_EQ(warnings[i], "Server unreachable (HTTP " + std::to_string(500 + i) + "); trying again in " +
                                 std::to_string(waits[i].count()) + " s (attempt " + std::to_string(i + 1) + ")");
    }
    // Just short of the delay the wait goes on; at the delay the next attempt is made.
    clock.advance(waits[i] - 1ms);
    EXPECT_EQ(clock.sleepers(), 1u);
    // The two advances add up to exactly the delay, so the next round measures its deadline from
    // the moment this wait ended.
    clock.advance(1ms);
  }
  const auto settled = finish(task);
  ASSERT_TRUE(std::holds_alternative<session::Created>(settled));
  EXPECT_EQ(std::get<session::Created>(settled).id, "sess1");
  // Read without the lock, as the task has been joined: seven retries and the success make eight
  // attempts.
  EXPECT_EQ(attempts, static_cast<int>(waits.size()) + 1);
}

TEST_F(Retries, AQuitDuringTheBackOffEndsAtOnce) {
  script.push_back(creation::Retry{"Connection refused"});
  auto task = start();
  ASSERT_TRUE(parked_after(1, 1s));
  quit.first.send(util::Unit{});
  // The clock is never advanced: the quit ends the wait, which is cancelled rather than left behind.
  EXPECT_TRUE(std::holds_alternative<creation::Quit>(finish(task)));
  EXPECT_TRUE(clock.deadlines().empty());
  EXPECT_EQ(attempts, 1) << "no attempt after the quit";
}

TEST_F(Retries, TheQuitChannelClosingCountsAsAQuit) {
  script.push_back(creation::Retry{"HTTP 200"});
  auto task = start();
  ASSERT_TRUE(parked_after(1, 1s));
  clock.advance(1s);
  // One full back-off has passed, so the closing below falls into the second wait, not the first.
  ASSERT_TRUE(parked_after(2, 2s));
  { auto gone = std::move(quit.first); }
  // The sender was moved into a local of the block above and destroyed there without sending
  // anything, so the task can only have noticed the closing.
  EXPECT_TRUE(std::holds_alternative<creation::Quit>(finish(task)));
  EXPECT_EQ(attempts, 2);
}

TEST_F(Retries, RejectionAndRefusalEndWithoutAWarning) {
  const CreateOutcome endings[] = {creation::Rejected{}, creation::Refused{"busy"}};
  for (const auto& ending : endings) {
    // Resetting without the lock is fine because finish has joined the task of the previous pass.
    // The clock is never advanced here, so an ending wrongly treated as a retry would never
    // settle.
    script = {ending};
    attempts = 0;
    warnings.clear();
    auto task = start();
    const auto settled = finish(task);
    // The two variants number their alternatives differently, so the indexes cannot be compared
    // directly: 2 in the attempt's outcome becomes 1 in the settled result, and the other ending
    // is expected at 2. Reordering either variant means changing this line.
    EXPECT_EQ(settled.index(), ending.index() == 2 ? 1u : 2u);
    EXPECT_EQ(attempts, 1);
    EXPECT_TRUE(warnings.empty());
  }
}

}  // namespace
