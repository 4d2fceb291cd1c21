// The windowed host's parts that need no window: the exit-code rules, the "core" thread, the failure hook and the
// runtime failures routed through it, the log file and the activity hold.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "mac/failure.h"
#include "mac/window/core.h"
#include "mac/window/log_file.h"
#include "mac/window/start_step.h"
#include "core/runtime/runtime.h"
#include "core/util/process.h"
#include "core/util/regular_file.h"
#include "core/util/stream_writer.h"
#include "core/util/unique_fd.h"
#include "shell_output.h"
#include "standin/machine.h"
#include "test_support/bounded_thread.h"
#include "test_support/poll.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using window::CoreState;
using Kind = window::CoreState::Kind;

TEST(WindowExitCode, FollowsTheCoreThread) {
  struct Case {
    CoreState state;
    int code;
  };
  const Case cases[] = {{{Kind::not_started, 0}, 1}, {{Kind::running, 0}, 1},  {{Kind::failed, 0}, 1},
                        {{Kind::finished, 0}, 0},    {{Kind::finished, 1}, 1}, {{Kind::finished, 7}, 7}};
  for (const auto& c : cases) EXPECT_EQ(window::exit_code(c.state), c.code) << int(c.state.kind);
}

TEST(FailureMessage, TakesTheFirstLine) {
  EXPECT_EQ(failure::message("bad state\nat line 3"), "Something went wrong: bad state");
  EXPECT_EQ(failure::message(""), "Something went wrong: unknown");
  EXPECT_EQ(failure::message("\nsecond"), "Something went wrong: unknown");
}

// What the hook showed, waited for with a bound.
class Shown {
 public:
  failure::Show sink() {
    return [this](std::string_view s) {
      std::lock_guard lock(m_);
      texts_.emplace_back(s);
      cv_.notify_all();
    };
  }
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, test_support::kPatience, [&] { return texts_.size() >= n; });
    return texts_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

TEST(CoreThread, FinishesWithTheStepsCodeOnAThreadNamedCore) {
  std::promise<std::string> name;
  bool done_ran = false;
  auto core = window::CoreThread::start(
      [&] {
        char buf[32] = {};
        ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
        name.set_value(buf);
        return 3;
      },
      [&] { done_ran = true; });
  const CoreState s = core.state(std::chrono::seconds(5));
  EXPECT_EQ(s.kind, Kind::finished);
  EXPECT_EQ(window::exit_code(s), 3);
  EXPECT_EQ(name.get_future().get(), "core");
  EXPECT_TRUE(done_ran);  // the state is set only after the quit request was posted
}

TEST(CoreThread, AnEscapingExceptionIsAFailureShownThroughTheHook) {
  Shown shown;
  failure::install(shown.sink());
  bool done_ran = false;
  auto core = window::CoreThread::start([]() -> int { throw std::runtime_error("no runtime\nmore"); },
                                        [&] { done_ran = true; });
  EXPECT_EQ(core.state(std::chrono::seconds(5)).kind, Kind::failed);
  EXPECT_EQ(shown.wait_for(1), std::vector<std::string>{"Something went wrong: no runtime"});
  EXPECT_TRUE(done_ran);
}

TEST(CoreThread, AStuckCoreCountsAsRunning) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  auto core = window::CoreThread::start(
      [&, released] {
        entered.set_value();
        released.wait();
        return 0;
      },
      {});
  auto entering = entered.get_future();
  test_support::get_within(entering, test_support::kPatience, "the core's start");
  EXPECT_EQ(core.state(std::chrono::milliseconds(0)).kind, Kind::running);
  release.set_value();
  EXPECT_EQ(core.state(std::chrono::seconds(5)).kind, Kind::finished);
}

TEST(FailureHook, DetachedTaskAndWorkerFailuresGoThroughIt) {
  Shown shown;
  failure::install(shown.sink());
  runtime::Runtime rt(1, 1);
  runtime::spawn_detached(rt.executor(), []() -> boost::asio::awaitable<void> {
    throw std::runtime_error("task broke");
    co_return;
  }());
  EXPECT_EQ(shown.wait_for(1), std::vector<std::string>{"Something went wrong: task broke"});
  boost::asio::post(rt.executor(), [] { throw std::runtime_error("worker broke"); });
  EXPECT_EQ(shown.wait_for(2), (std::vector<std::string>{"Something went wrong: task broke",
                                                          "Something went wrong: worker broke"}));
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", dir_.path().c_str(), 1);
    testing_support::settle_standard_streams();
    save();
  }
  void TearDown() override { restore(); }
  // The test's standard output and error, for `restore`; kept once until then.
  void save() {
    if (saved_out_ < 0) saved_out_ = ::dup(1);
    if (saved_err_ < 0) saved_err_ = ::dup(2);
  }
  void restore() {
    testing_support::settle_standard_streams();
    if (saved_out_ >= 0) ::dup2(saved_out_, 1), ::close(saved_out_), saved_out_ = -1;
    if (saved_err_ >= 0) ::dup2(saved_err_, 2), ::close(saved_err_), saved_err_ = -1;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test_support::TempDir dir_{"cindral-log"};
  int saved_out_ = -1, saved_err_ = -1;
};

TEST_F(LogFile, EachStartEmptiesItAndTakesBothStreams) {
  EXPECT_EQ(window::log_path(), dir_.path() / "Library/Application Support/tessaro/cindral.log");
  fs::create_directories(window::log_path().parent_path());
  std::ofstream(window::log_path()) << "lines of the previous run\n";
  auto old_out = util::make_pipe();
  ASSERT_TRUE(old_out.ok());
  ::dup2(old_out->write.get(), 1);
  old_out->write.reset();
  util::standard_output().write("handed over before\n");  // goes to the old standard output, not into the log
  window::log_to_file();
  util::standard_output().write("out line\n");
  testing_support::settle_standard_streams();  // the two streams' writers share the file: one after the other
  util::standard_error().write("err line\n");
  restore();
  EXPECT_EQ(slurp(window::log_path()), "out line\nerr line\n");
  EXPECT_EQ(util::read_all(old_out->read.get()).value(), "handed over before\n");
}

TEST_F(LogFile, AStreamThatFailedBeforeTakesTheLogAllTheSame) {
  // Standard error whose reader is gone: the first text fails the stream.
  auto dead = util::make_pipe();
  ASSERT_TRUE(dead.ok());
  ::dup2(dead->write.get(), 2);
  dead->write.reset();
  dead->read.reset();
  util::standard_error().write("lost\n");
  ASSERT_TRUE(test_support::poll_until([] { return util::standard_error().failed(); }));
  window::log_to_file();
  util::standard_error().write("err line\n");
  restore();
  EXPECT_EQ(slurp(window::log_path()), "err line\n");
}

TEST_F(LogFile, AnUnopenableFileLeavesTheStreamsAlone) {
  // The support folder's place is taken by a file: nothing can be opened there.
  fs::create_directories(dir_.path() / "Library/Application Support");
  std::ofstream(dir_.path() / "Library/Application Support/tessaro") << "not a folder";
  window::log_to_file();
  struct stat now {}, before{};
  ::fstat(1, &now);
  ::fstat(saved_out_, &before);
  EXPECT_EQ(now.st_ino, before.st_ino);
}

// The log keeps its name from start to start: a hard link planted there to another file is refused like a file
// that cannot be opened, so the other file is neither emptied nor written.
TEST_F(LogFile, AHardLinkAtThePathLeavesTheOtherFileAndTheStreamsAlone) {
  fs::create_directories(window::log_path().parent_path());
  const test_support::OthersFile other(dir_.path() / "someone else's");
  other.link_at(window::log_path());
  window::log_to_file();
  struct stat now {}, before{};
  ::fstat(1, &now);
  ::fstat(saved_out_, &before);
  EXPECT_EQ(now.st_ino, before.st_ino);
  restore();
  EXPECT_EQ(other.now(), other.made());
}

// The log is not opened where another user could have put it or could swap it: a support folder open to others, or
// a log file of someone else's at its path. Both streams stay where they were and that file is not written.
TEST_F(LogFile, WhereAnotherUserCouldHaveWrittenItNothingIsLogged) {
  const fs::path folder = window::log_path().parent_path();
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::optional<std::string> left;  // the log file's content afterwards; none: no file
  };
  const Case cases[] = {
      {"support folder open to others", [&] { fs::permissions(folder, fs::perms::all); }, std::nullopt},
      {"log file of another user",
       [&] {
         test_support::write_file(window::log_path(), "theirs\n");
         ASSERT_EQ(::chown(window::log_path().c_str(), test_support::kOtherUser, test_support::kOtherUser), 0);
       },
       "theirs\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.path() / "Library");
    fs::create_directories(folder);
    c.plant();
    window::log_to_file();
    struct stat now {}, before{};
    ::fstat(1, &now);
    ::fstat(saved_out_, &before);
    EXPECT_EQ(now.st_ino, before.st_ino);
    if (c.left) {
      EXPECT_EQ(slurp(window::log_path()), *c.left);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(window::log_path())));
    }
  }
}

// Under a umask of 000 the folders and the log the program makes are still closed to others' writes.
TEST_F(LogFile, UnderUmaskZeroNobodyElseCanWriteTheLog) {
  const mode_t old = ::umask(0);
  window::log_to_file();
  ::umask(old);
  restore();
  EXPECT_EQ(test_support::mode_of(window::log_path()), 0644u);
  EXPECT_EQ(test_support::mode_of(window::log_path().parent_path()), 0755u);
}

// Started with standard output or error closed, the log opens onto that very number: it stays open there, for
// children too, and takes the other stream as well.
TEST_F(LogFile, OpenedOntoAClosedStreamItStaysThere) {
  ASSERT_NE(::fcntl(0, F_GETFD), -1) << "the log would open onto descriptor 0";
  for (const int closed : {1, 2}) {
    SCOPED_TRACE(closed);
    save();
    ::close(closed);
    window::log_to_file();
    util::standard_error().write("err line\n");
    testing_support::settle_standard_streams();
    std::error_code ec;
    const fs::path out = fs::read_symlink("/proc/self/fd/1", ec), err = fs::read_symlink("/proc/self/fd/2", ec);
    const int out_flags = ::fcntl(1, F_GETFD), err_flags = ::fcntl(2, F_GETFD);
    restore();  // before anything is reported on them
    EXPECT_EQ(out, window::log_path());
    EXPECT_EQ(err, window::log_path());
    EXPECT_EQ(out_flags, 0) << "open, and not closed on exec";
    EXPECT_EQ(err_flags, 0) << "open, and not closed on exec";
    EXPECT_EQ(slurp(window::log_path()), "err line\n");
  }
}

TEST_F(LogFile, TheStartStepKeepsItsOrder) {
  std::vector<std::string> order;
  standin::machine::load(standin::machine::default_scenario());
  standin::machine::clear_journal();
  auto core = window::start_step({.steps = {.first_open = [&] { order.push_back("first open"); return false; },
                                            .core = [] { return 5; }},
                                  .show =
                                      [&] {
                                        order.push_back(fs::exists(window::log_path()) ? "show after the log"
                                                                                       : "show before the log");
                                      },
                                  .decide = [] { return std::optional(window::QuitFollowUp::cancel); },
                                  .core_done = {}});
  EXPECT_EQ(window::exit_code(core.state(std::chrono::seconds(5))), 5);
  restore();
  EXPECT_EQ(order, (std::vector<std::string>{"first open", "show after the log"}));
  // The hook is on the delegate's class and asks the window's decision.
  EXPECT_EQ(standin::machine::request_quit(std::nullopt), 0u);
}

TEST_F(LogFile, AMissingDelegateIsReportedIntoTheLog) {
  standin::machine::load(standin::machine::default_scenario());
  standin::machine::edit([](standin::machine::Scenario& s) { s.app_delegate = false; });
  auto core = window::start_step({.steps = {.first_open = {}, .core = [] { return 0; }}, .show = {}, .decide = {},
                                  .core_done = {}});
  (void)core.state(std::chrono::seconds(5));
  restore();
  EXPECT_EQ(slurp(window::log_path()), "quit: applicationShouldTerminate: not added; Cmd+Q skips the confirm\n");
}

// What can be planted at the log's path before a windowed start. None of it is followed, emptied or written to;
// the program starts as it does when the log cannot be opened.
enum class Planted { link_to_a_file, dangling_link, fifo_with_a_reader };

class PlantedLog : public LogFile, public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedLog, IsRefusedAndTheProgramStartsWithoutIt) {
  fs::create_directories(window::log_path().parent_path());
  const fs::path target = dir_.path() / "someone else's file";
  util::UniqueFd fifo_reader;
  switch (GetParam()) {
    case Planted::link_to_a_file:
      std::ofstream(target) << "kept\n";
      fs::create_symlink(target, window::log_path());
      break;
    case Planted::dangling_link:
      fs::create_symlink(target, window::log_path());
      break;
    case Planted::fifo_with_a_reader:
      // With a reader a plain open for writing succeeds at once: only the kind of file can refuse it.
      ASSERT_EQ(::mkfifo(window::log_path().c_str(), 0600), 0);
      fifo_reader.reset(::open(window::log_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(fifo_reader);
      break;
  }
  standin::machine::load(standin::machine::default_scenario());
  auto core = window::start_step({.steps = {.first_open = {}, .core = [] { return 7; }}, .show = {}, .decide = {},
                                  .core_done = {}});
  EXPECT_EQ(window::exit_code(core.state(std::chrono::seconds(5))), 7);
  struct stat now {}, before{};
  ::fstat(2, &now);
  ::fstat(saved_err_, &before);
  EXPECT_EQ(now.st_ino, before.st_ino);  // standard error stayed where it was
  restore();
  EXPECT_TRUE(fs::is_symlink(window::log_path()) || GetParam() == Planted::fifo_with_a_reader);
  switch (GetParam()) {
    case Planted::link_to_a_file:
      EXPECT_EQ(slurp(target), "kept\n");
      break;
    case Planted::dangling_link:
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
      break;
    case Planted::fifo_with_a_reader: {
      char byte = 0;
      EXPECT_EQ(::read(fifo_reader.get(), &byte, 1), 0);  // no writer held it and nothing was written
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedLog,
                         ::testing::Values(Planted::link_to_a_file, Planted::dangling_link,
                                           Planted::fifo_with_a_reader),
                         [](const auto& info) {
                           switch (info.param) {
                             case Planted::link_to_a_file: return "link_to_a_file";
                             case Planted::dangling_link: return "dangling_link";
                             case Planted::fifo_with_a_reader: return "fifo_with_a_reader";
                           }
                           return "";
                         });

using LogFileDeathTest = LogFile;

TEST_F(LogFileDeathTest, AHandOverExitsBeforeTheLogIsTouched) {
  fs::create_directories(window::log_path().parent_path());
  std::ofstream(window::log_path()) << "previous run\n";
  EXPECT_EXIT(window::start_step({.steps = {.first_open = [] { return true; }, .core = [] { return 0; }},
                                  .show = {}, .decide = {}, .core_done = {}}),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(slurp(window::log_path()), "previous run\n");
}

TEST(Activity, IsHeldWithTheLatencyCriticalOptions) {
  standin::machine::clear_journal();
  window::hold_activity();
  const auto journal = standin::machine::journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].what, "activity_begin");
  EXPECT_EQ(journal[0].args.at(1), "0xff00efffff");
  EXPECT_EQ(journal[0].args.at(2), "Cindral streams");
}

}  // namespace
