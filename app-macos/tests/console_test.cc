#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mac/console.h"
#include "test_support/bounded_thread.h"
#include "test_support/poll.h"

namespace {

TEST(ConsolePrompt, AsksUntilAnInviteArrives) {
  std::deque<std::string> lines = {"", "not an invite", "  ABCDEFGHIJKLMNOPqrstuvwxyz\u00a0 "};
  std::vector<std::string> said;
  console::PromptIo io{[&]() -> std::optional<std::string> {
                         if (lines.empty()) return std::nullopt;
                         auto l = lines.front();
                         lines.pop_front();
                         return l;
                       },
                       [&](std::string_view t) { said.push_back("prompt " + std::string(t)); },
                       [&](std::string_view t) { said.push_back("warn " + std::string(t)); }};
  auto invite = console::prompt_invite(io);
  EXPECT_EQ(invite, "abcdefghijklmnopqrstuvwxyz") << "in its stored form: trimmed, lower case";
  const std::string warn = "warn That doesn't look like an invite (26 letters and digits 2-7).";
  EXPECT_EQ(said, (std::vector<std::string>{"prompt Invite:", warn, "prompt Invite:", warn, "prompt Invite:"}));
}

TEST(ConsolePromptDeathTest, EndOfInputExitsWithOne) {
  console::PromptIo io{[] { return std::optional<std::string>(); }, [](std::string_view) {}, [](std::string_view) {}};
  EXPECT_EXIT(console::prompt_invite(io), testing::ExitedWithCode(1), "");
}

TEST(ConsoleEnd, WaitsForTheAcknowledgementWithinTheLimit) {
  console::end_and_wait(std::chrono::milliseconds(1));  // before install: returns at once
  auto [requests, acks] = console::install();
  auto start = std::chrono::steady_clock::now();
  console::end_and_wait(std::chrono::milliseconds(50));  // nobody acknowledges: gives up at the limit
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_TRUE(requests.try_recv().has_value());

  test_support::BoundedThread session([acks = acks] { acks->send(); }, "the acknowledging thread");
  session.join_within(test_support::kPatience);
  // Acknowledged already: the wait returns at once. Its limit is an hour, so a wait that missed the
  // acknowledgement would outlast the patience and fail.
  test_support::BoundedThread ending([] { console::end_and_wait(std::chrono::hours(1)); }, "the ending wait");
  ending.join_within(test_support::kPatience);
  EXPECT_TRUE(requests.try_recv().has_value());
}

// The program's own start: the signals are blocked in the calling thread and taken by the "signals" thread. The
// signal is sent to the process, so any thread that failed to block it could be handed it.
[[noreturn]] void signal_ourselves(int signal, bool installed) {
  console::watch_signals();
  std::optional<decltype(console::install())> session;
  if (installed) {
    session = console::install();
    session->second->send();  // the session has acknowledged: the end does not wait out its limit
  }
  ::kill(::getpid(), signal);
  for (;;) ::pause();
}

TEST(ConsoleSignalsDeathTest, BeforeInstallASignalEndsTheProcessByDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no thread exists before the mask is set
  EXPECT_EXIT(signal_ourselves(SIGTERM, false), testing::KilledBySignal(SIGTERM), "");
}

TEST(ConsoleSignalsDeathTest, AfterInstallTheFirstSignalEndsTheSessionWithZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(signal_ourselves(signal, true), testing::ExitedWithCode(0), "") << strsignal(signal);
  }
}

}  // namespace
