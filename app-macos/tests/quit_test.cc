// Quit handling: the hook on the delegate's class, the system-quit test, the windowed decision's follow-ups, and
// quit requests that arrive through the stand-in's trigger and are answered on the main thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "mac/quit.h"
#include "mac/window/quit_now.h"
#include "standin/appkit.h"
#include "standin/error.h"
#include "standin/machine.h"
#include "test_support/poll.h"
#include "test_support/temp_dir.h"

namespace {

namespace machine = standin::machine;
using standin::fourcc;
using window::QuitFollowUp;

// Copies the matching journal records in journal order. An entry that was not logged gives an
// empty vector, which is how a test shows that nothing happened.
std::vector<machine::Record> named(const std::string& what) {
  std::vector<machine::Record> out;
  for (auto& r : machine::journal())
    if (r.what == what) out.push_back(r);
  return out;
}

// The window's decision as the host will supply it, counting how often it was asked.
std::optional<QuitFollowUp> follow_up;
// SetUp zeroes this count but leaves follow_up as it is, so a test that lets the window be asked
// sets follow_up itself before the request.
int asked = 0;
std::optional<QuitFollowUp> decide() {
  ++asked;
  return follow_up;
}

// Each test starts as a new process would: no decision installed, no method added to the delegate's class.
class Quit : public ::testing::Test {
 protected:
  void SetUp() override {
    machine::load(machine::default_scenario());
    machine::clear_journal();
    // A null decision makes should_terminate answer "terminate now", so a decision left from an
    // earlier test would change the replies.
    quit::DECIDE.store(nullptr);
    // The class outlives a single test. If it kept the method, the next install would find it
    // there and return false.
    standin::appkit::Application::shared().delegate()->object_class()->remove_added_methods();
    window::set_quit_decision(decide);
    asked = 0;
  }
};

TEST_F(Quit, InstallAddsTheMethodOnceAndKeepsTheFirstDecision) {
  auto no = [] { return false; };
  ASSERT_TRUE(quit::install(no));
  EXPECT_FALSE(quit::install([] { return true; }));  // the class has the method already
  // The unary plus turns the captureless lambda into a plain function pointer, which can be
  // compared with the stored one. It shows that the refused second install left the first decision
  // in place.
  EXPECT_EQ(quit::DECIDE.load(), +no);
  const auto added = named("delegate_add_method");
  ASSERT_EQ(added.size(), 1u);
  // The second string is the Objective-C type encoding: an unsigned 64-bit result, then self, the
  // selector and one object argument.
  EXPECT_EQ(added[0].args, (std::vector<std::string>{"applicationShouldTerminate:", "Q@:@"}));
  // The installed decision returns false, so a cancel here proves that the request reaches the
  // added method and that false means cancel.
  EXPECT_EQ(machine::request_quit(std::nullopt), standin::appkit::kTerminateCancel);
}

TEST_F(Quit, WithoutADelegateNothingIsAdded) {
  machine::edit([](machine::Scenario& s) { s.app_delegate = false; });
  EXPECT_FALSE(quit::install(window::quit_now));
  EXPECT_TRUE(named("delegate_add_method").empty());
  EXPECT_EQ(machine::request_quit(std::nullopt), standin::appkit::kTerminateNow);
}

TEST_F(Quit, TheMethodAnswersTerminateNowWithoutADecision) {
  // SetUp has cleared the decision and nothing is installed, so this direct call takes the path
  // for a null decision.
  EXPECT_EQ(quit::should_terminate(nullptr, "applicationShouldTerminate:", nullptr), standin::appkit::kTerminateNow);
}

// One row per quit request. A reason is the four-character code sent with the request, or none for
// a plain quit. The reply uses AppKit's numbers: 1 terminates now, 0 cancels.
struct QuitCase {
  const char* name;
  std::optional<std::uint32_t> reason;
  std::optional<QuitFollowUp> follow_up;  // none: no window shown
  std::uint64_t reply;
  bool window_asked;
  bool raised;
};

void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class QuitTable : public Quit, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(QuitTable, Answers) {
  const auto& c = GetParam();
  ASSERT_TRUE(quit::install(window::quit_now));
  // Set before the request, because decide() reads it at the moment the window is asked.
  follow_up = c.follow_up;
  EXPECT_EQ(machine::request_quit(c.reason), c.reply);
  EXPECT_EQ(asked, c.window_asked ? 1 : 0);
  std::vector<std::string> raised;
  for (const auto& r : machine::journal()) {
    if (r.what == "window_deminiaturize" || r.what == "window_make_key_and_order_front" ||
        r.what == "activate_ignoring_other_apps")
      raised.push_back(r.what + " " + r.args.at(0));
  }
  if (c.raised) {
    // Comparing the whole list checks the order as well as the set: the window leaves the Dock,
    // comes to the front, and then the application is activated.
    EXPECT_EQ(raised, (std::vector<std::string>{"window_deminiaturize 1", "window_make_key_and_order_front 1",
                                                "activate_ignoring_other_apps YES"}));
  } else {
    EXPECT_TRUE(raised.empty());
  }
}

// The system rows pair their reason with confirm or cancel, which would give reply 0 if the window
// were asked. Reply 1 with asked at 0 therefore shows that the reason alone decided. "abcd" is not
// one of the six system codes, so it goes to the window like a request without a reason.
INSTANTIATE_TEST_SUITE_P(
    Table, QuitTable,
    ::testing::Values(
        QuitCase{"no_window", std::nullopt, std::nullopt, 1, true, false},
        QuitCase{"off_the_card", std::nullopt, QuitFollowUp::terminate, 1, true, false},
        QuitCase{"already_ending", std::nullopt, QuitFollowUp::cancel, 0, true, false},
        QuitCase{"streaming_asks_to_confirm", std::nullopt, QuitFollowUp::confirm, 0, true, true},
        QuitCase{"other_reason_is_a_user_quit", fourcc("abcd"), QuitFollowUp::confirm, 0, true, true},
        QuitCase{"log_out", fourcc("logo"), QuitFollowUp::confirm, 1, false, false},
        QuitCase{"restart", fourcc("rest"), QuitFollowUp::confirm, 1, false, false},
        QuitCase{"really_log_out", fourcc("rlgo"), QuitFollowUp::cancel, 1, false, false},
        QuitCase{"restart_dialog", fourcc("rrst"), QuitFollowUp::cancel, 1, false, false},
        QuitCase{"shut_down_dialog", fourcc("rsdn"), QuitFollowUp::cancel, 1, false, false},
        QuitCase{"shut_down", fourcc("shut"), QuitFollowUp::confirm, 1, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Quit, SystemQuitOnlyWhileAQuitRequestIsAnswered) { EXPECT_FALSE(quit::system_quit()); }

using QuitDeathTest = Quit;

TEST_F(QuitDeathTest, EndingLeavesWithCodeZeroFromItsOwnThread) {
  // The statement runs in a child process whose exit code tells the outcome: 3 for a wrong reply,
  // 4 if it is still alive after 20 seconds, 0 if the end thread did its work.
  EXPECT_EXIT(
      {
        quit::install(window::quit_now);
        follow_up = QuitFollowUp::end;
        // The reply comes first: the main thread goes on drawing while the end thread ends the process.
        if (machine::request_quit(std::nullopt) != standin::appkit::kTerminateCancel) std::_Exit(3);
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(0), "");
}

// The main thread's event loop as the window host will run it: closures posted by the stand-in, run in order.
class MainLoop {
 public:
  MainLoop() {
    standin::appkit::Application::shared().set_main_poster([this](std::function<void()> fn) {
      std::lock_guard lock(m_);
      queue_.push_back(std::move(fn));
      cv_.notify_all();
    });
  }
  // Runs the next posted closure; false when none arrived within the shared patience.
  bool run_one() {
    std::unique_lock lock(m_);
    // The predicate also covers a closure posted before the wait began, and it ignores spurious
    // wake-ups.
    if (!cv_.wait_for(lock, test_support::kPatience, [&] { return !queue_.empty(); })) return false;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    // The closure runs without the lock, so it may post another one; the poster takes the same
    // mutex, which is not recursive.
    lock.unlock();
    fn();
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

class Trigger : public Quit {
 protected:
  void SetUp() override {
    Quit::SetUp();
    fifo_ = dir_.path() / "trigger";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    ::setenv(standin::appkit::kTriggerVariable, fifo_.c_str(), 1);
    ::setenv(machine::kJournalVariable, (dir_.path() / "journal").c_str(), 1);
  }
  // Returns void because the ASSERT macros need that. The line carries its own newline, as in
  // "quit\n".
  void press(const std::string& line) const {
    const int fd = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);  // never blocks, with or without a reader
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
  }
  // The journal file as another process reads it.
  std::vector<std::string> journal_file() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.path() / "journal");
    for (std::string line; std::getline(in, line);) {
      const auto j = nlohmann::json::parse(line);
      std::string text = j["what"].get<std::string>();
      // Joins a record into one string: what "quit_request" with args "none" and "0" becomes
      // "quit_request none 0". Arguments have to be JSON strings, or get throws.
      for (const auto& a : j["args"]) text += " " + a.get<std::string>();
      out.push_back(text);
    }
    return out;
  }

  test_support::TempDir dir_{"cindral-quit"};
  std::filesystem::path fifo_;
};

TEST_F(Trigger, WithoutAnEventLoopARequestIsDropped) {
  machine::post_quit(std::nullopt);
  EXPECT_EQ(journal_file(), std::vector<std::string>{"quit_dropped none"});
}

TEST_F(Trigger, CmdQIsAnsweredOnTheMainThreadAndACancelKeepsTheProcessAlive) {
  ASSERT_TRUE(quit::install(window::quit_now));
  follow_up = QuitFollowUp::confirm;
  MainLoop loop;
  press("quit\n");
  // The closure runs on the test's own thread, so by the next line the request has been answered
  // and journalled.
  ASSERT_TRUE(loop.run_one());
  EXPECT_EQ(asked, 1);
  const auto lines = journal_file();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "quit_request none 0");
}

using TriggerDeathTest = Trigger;

// The child inherits the journal variable, so the parent can read what the child logged before it
// ended. Exit code 5 would mean that the log-out did not terminate it.
TEST_F(TriggerDeathTest, ALogOutTerminatesTheProcessAsTheSystemWould) {
  EXPECT_EXIT(
      {
        quit::install(window::quit_now);
        follow_up = QuitFollowUp::confirm;  // not asked: a log-out ends the session and terminates
        MainLoop loop;
        press("logout\n");
        loop.run_one();
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(0), "");
  const auto lines = journal_file();
  ASSERT_GE(lines.size(), 2u);
  // The reason is logged as the hex of its four characters: l is 6c, o is 6f, g is 67, which makes
  // "logo" 6c6f676f. The 1 is the reply, and the termination follows it.
  EXPECT_EQ(lines[lines.size() - 2], "quit_request 6c6f676f 1");
  EXPECT_EQ(lines.back(), "terminate");
}

}  // namespace
