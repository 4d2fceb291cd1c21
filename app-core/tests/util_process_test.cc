// Spawning: where each descriptor lands, what the child inherits, how it ends and who reaps it.
#include "core/util/process.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "core/util/child.h"
#include "test_support/bounded_thread.h"
#include "test_support/poll.h"
#include "test_support/sigchld.h"
#include "test_support/temp_dir.h"

// Every kill(2) the test binary makes passes through here (it is linked with --wrap=kill): those that send a signal
// are counted, then made.
std::atomic<int> g_signals_sent_by_pid{0};
extern "C" int __real_kill(pid_t pid, int sig);
extern "C" int __wrap_kill(pid_t pid, int sig) {
  if (sig != 0) g_signals_sent_by_pid.fetch_add(1);
  return __real_kill(pid, sig);
}

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using util::ExitStatus;
using Waited = util::Result<ExitStatus, std::error_code>;

const std::error_code kNoChild(ECHILD, std::system_category());

std::error_code error_of(const Waited& waited) { return waited ? std::error_code() : waited.error(); }

constexpr ExitStatus kClean{.exited = true, .code = 0};

/// Runs `script` with sh and waits for it.
std::optional<ExitStatus> run_sh(const std::string& script, util::SpawnOptions options = {}) {
  options.argv = {"sh", "-c", script};
  auto process = util::spawn_process(options);
  if (!process) return std::nullopt;
  return process->wait_for(10s);
}

TEST(SpawnProcess, ReportsAProgramThatCannotRun) {
  test_support::TempDir dir;
  test_support::write_file(dir.path() / "plain", "#!/bin/sh\n");  // not executable
  const struct {
    std::string program;
    int expected;
  } cases[] = {{"/nonexistent/program", ENOENT}, {"cindral-no-such-program-in-path", ENOENT}, {dir.file("plain"), EACCES}};
  for (const auto& c : cases) {
    auto process = util::spawn_process({.argv = {c.program}});
    ASSERT_FALSE(process) << c.program;
    EXPECT_EQ(process.error().value(), c.expected) << c.program;
  }
  EXPECT_FALSE(util::spawn_process({}));  // no program at all
}

TEST(SpawnProcess, ReportsHowTheChildEnded) {
  EXPECT_EQ(run_sh("exit 3"), (ExitStatus{.exited = true, .code = 3}));
  EXPECT_EQ(run_sh("kill -TERM $$"), (ExitStatus{.exited = false, .signal = SIGTERM}));
}

TEST(SpawnProcess, PutsEachDescriptorInItsPlaceEvenWhenTheyCross) {
  // Our descriptor 0 becomes the child's 1 while another file becomes its 0: done in order, the first dup2 would
  // overwrite the source of the second.
  test_support::TempDir dir;
  test_support::write_file(dir.path() / "ours", "");
  test_support::write_file(dir.path() / "other", "");
  const util::UniqueFd ours(::open(dir.file("ours").c_str(), O_RDWR | O_CLOEXEC));
  const util::UniqueFd other(::open(dir.file("other").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(ours && other);
  const util::UniqueFd saved_stdin(::fcntl(0, F_DUPFD_CLOEXEC, 3));
  ASSERT_EQ(::dup2(ours.get(), 0), 0);
  const auto status =
      run_sh("a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); echo \"$a\" \"$b\" > '" + dir.file("seen") + "'",
             {.fds = {other.get(), 0, -1}});
  saved_stdin ? ::dup2(saved_stdin.get(), 0) : ::close(0);
  EXPECT_EQ(status, kClean);
  EXPECT_EQ(test_support::read_file(dir.path() / "seen"), dir.file("other") + " " + dir.file("ours") + "\n");
}

TEST(SpawnProcess, PassesOnlyTheDescriptorsItWasGiven) {
  // Like asio's sockets: no close-on-exec. Kept clear of the descriptor numbers the child is given.
  const util::UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
  const int stray = ::fcntl(socket.get(), F_DUPFD, 20);
  ASSERT_GE(stray, 20);
  auto pipe = util::make_pipe();
  ASSERT_TRUE(pipe);
  const std::string stray_path = "/proc/self/fd/" + std::to_string(stray);
  EXPECT_EQ(run_sh("test ! -e " + stray_path), kClean);
  // A fourth descriptor given is passed on as descriptor 3, and only that one.
  EXPECT_EQ(run_sh("test -e /proc/self/fd/3 && test ! -e /proc/self/fd/4 && test ! -e " + stray_path,
                   {.fds = {-1, -1, -1, pipe->write.get()}}),
            kClean);
  ::close(stray);
}

TEST(SpawnProcess, AppliesEnvironmentChanges) {
  ::setenv("CINDRAL_PROCESS_TEST_GONE", "x", 1);
  ::setenv("CINDRAL_PROCESS_TEST_KEPT", "kept", 1);
  const auto status = run_sh(
      R"(test "$CINDRAL_PROCESS_TEST_SET" = "a b" && test -z "${CINDRAL_PROCESS_TEST_GONE+set}" &&
         test "$CINDRAL_PROCESS_TEST_KEPT" = kept)",
      {.env = {{"CINDRAL_PROCESS_TEST_SET", "a b"}, {"CINDRAL_PROCESS_TEST_GONE", std::nullopt}}});
  ::unsetenv("CINDRAL_PROCESS_TEST_GONE");
  ::unsetenv("CINDRAL_PROCESS_TEST_KEPT");
  EXPECT_EQ(status, kClean);
}

TEST(SpawnProcess, StartsWithNoBlockedOrIgnoredSignals) {
  // The caller ignores SIGPIPE (as the application does) and blocks SIGTERM; the child must do neither.
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &before);
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old);
  const auto piped = run_sh("kill -PIPE $$; exit 0");
  const auto termed = run_sh("kill -TERM $$; exit 0");
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::sigaction(SIGPIPE, &before, nullptr);
  EXPECT_EQ(piped, (ExitStatus{.exited = false, .signal = SIGPIPE}));
  EXPECT_EQ(termed, (ExitStatus{.exited = false, .signal = SIGTERM}));
}

TEST(SpawnProcess, GivesTheChildAnEmptySignalMask) {
  // The application blocks SIGINT, SIGTERM and SIGHUP in every thread; a child that kept them blocked (FFmpeg, say)
  // would never end on SIGTERM.
  test_support::TempDir dir;
  sigset_t ours, old;
  sigemptyset(&ours);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ours, sig);
  ::pthread_sigmask(SIG_BLOCK, &ours, &old);
  const auto status = run_sh("grep '^SigBlk:' /proc/self/status > '" + dir.file("mask") + "'");
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(status, kClean);
  EXPECT_EQ(test_support::read_file(dir.path() / "mask"), "SigBlk:\t0000000000000000\n");
}

TEST(SpawnProcess, ProcessGroupOnlyWhenAsked) {
  for (const bool own : {false, true}) {
    auto process = util::spawn_process({.argv = {"sleep", "30"}, .own_process_group = own});
    ASSERT_TRUE(process);
    EXPECT_EQ(::getpgid(process->pid()) == process->pid(), own);
  }
}

TEST(Process, WaitsWithinItsTimeAndSignalsOnlyTheLivingChild) {
  auto process = util::spawn_process({.argv = {"sleep", "30"}});
  ASSERT_TRUE(process);
  EXPECT_FALSE(process->wait_for(0ms));
  EXPECT_FALSE(process->wait_for(50ms));
  EXPECT_FALSE(process->signal(SIGTERM));
  const ExitStatus termed{.exited = false, .signal = SIGTERM};
  EXPECT_EQ(process->wait_for(10s), termed);
  EXPECT_FALSE(process->signal(SIGKILL));  // reaped: nothing is signalled
  EXPECT_EQ(process->status(), termed);
  EXPECT_EQ(process->wait_for(0ms), termed);
}

TEST(Process, KillsAndReapsWhenReplacedOrDropped) {
  pid_t replaced = -1, dropped = -1;
  {
    auto first = util::spawn_process({.argv = {"sleep", "30"}});
    auto second = util::spawn_process({.argv = {"sleep", "30"}});
    ASSERT_TRUE(first && second);
    replaced = first->pid();
    *first = std::move(*second);
    EXPECT_NE(::kill(replaced, 0), 0);  // killed and reaped: the pid no longer names a child of ours
    dropped = first->pid();
    EXPECT_EQ(second->pid(), -1);
  }
  EXPECT_NE(::kill(dropped, 0), 0);
}

TEST(Process, DiesWithTheThreadThatStartedItWhenAsked) {
  std::optional<util::Process> child;
  test_support::BoundedThread([&] {
    auto process = util::spawn_process({.argv = {"sleep", "30"}, .die_with_parent = true});
    if (process) child = std::move(*process);
  }, "the starting thread").join_within(test_support::kPatience);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait_for(10s), (ExitStatus{.exited = false, .signal = SIGKILL}));
}

TEST(Process, WaitBlocksUntilTheEndAndTellsItAsAPersonReadsIt) {
  const struct {
    std::string script;
    ExitStatus status;
    std::string text;
  } cases[] = {{"sleep 0.1; exit 3", {.exited = true, .code = 3}, "exit status: 3"},
               {"kill -9 $$", {.exited = false, .signal = SIGKILL}, "signal: 9"}};
  for (const auto& c : cases) {
    auto process = util::spawn_process({.argv = {"sh", "-c", c.script}});
    ASSERT_TRUE(process) << c.script;
    auto ended = process->wait();
    ASSERT_TRUE(ended) << c.script;
    EXPECT_EQ(ended.value(), c.status) << c.script;
    EXPECT_EQ(ended.value().describe(), c.text);
    EXPECT_EQ(process->wait().value(), c.status) << "a second wait gives the same status";
  }
  EXPECT_EQ(util::Process().wait().error(), std::make_error_code(std::errc::no_child_process));
}

// While SIGCHLD is ignored the system reaps each child as it exits: the wait for it fails, with ECHILD. The children
// here read their standard input to the end, so each exits when the test closes the pipe.

TEST(Process, AWaitThatFailsIsItsErrorFromThenOn) {
  const test_support::SigchldIgnored ignored;
  for (const bool blocking : {false, true}) {
    auto input = util::make_pipe();
    ASSERT_TRUE(input);
    auto process = util::spawn_process({.argv = {"sh", "-c", "cat > /dev/null"}, .fds = {input->read.get(), -1, -1}});
    ASSERT_TRUE(process);
    input->read.reset();
    input->write.reset();
    if (blocking) {
      EXPECT_EQ(error_of(process->wait()), kNoChild);
    } else {
      EXPECT_EQ(process->wait_for(10s), std::nullopt);
    }
    EXPECT_EQ(process->wait_error(), kNoChild) << "blocking: " << blocking;
    // Every later wait tells the same at once; no status ever comes and nothing is signalled.
    EXPECT_EQ(process->try_wait(), std::nullopt);
    EXPECT_EQ(error_of(process->wait()), kNoChild);
    EXPECT_EQ(process->status(), std::nullopt);
    EXPECT_FALSE(process->signal(SIGTERM));
  }
}

net::awaitable<void> wait_into(util::Child* child, std::optional<Waited>* out) {
  auto waited = co_await child->wait();
  out->emplace(std::move(waited));
}

TEST(Child, AWaitThatFailsEndsWithItsError) {
  const test_support::SigchldIgnored ignored;
  net::io_context io;
  auto input = util::make_pipe();
  ASSERT_TRUE(input);
  util::UniqueFd* const ends[] = {&input->read};
  const std::string args[] = {"-c", "cat > /dev/null"};
  auto child = util::spawn_child(io.get_executor(), "sh", args, ends);
  ASSERT_TRUE(child);
  input->write.reset();
  std::optional<Waited> waited;
  net::co_spawn(io, wait_into(&*child, &waited), net::detached);
  io.run_for(test_support::kPatience);  // returns once the wait has ended
  ASSERT_TRUE(waited) << "the wait went on after the child had gone";
  EXPECT_EQ(error_of(*waited), kNoChild);
  EXPECT_EQ(child->wait_error(), kNoChild);
}

/// Stands in for a program the system reaps before the parent can take hold of it: the forked child ends at once,
/// and a grandchild that shares its descriptors, among them the one whose end tells the parent that the exec
/// happened, holds them until the child is gone. Async-signal-safe, as an exec must be.
int end_before_held(const char*, char* const[], char* const[]) {
  const pid_t child = ::getpid();
  if (::fork() == 0) {
    const timespec pause{0, 1'000'000};
    for (int i = 0; i < 30'000 && ::kill(child, 0) == 0; ++i) ::nanosleep(&pause, nullptr);
    ::_exit(0);
  }
  ::_exit(0);
}

TEST(SpawnProcess, SignalsNobodyByPidWhenTheChildWasReapedBeforeItWasHeld) {
  const test_support::SigchldIgnored ignored;
  const int sent_before = g_signals_sent_by_pid.load();
  auto process = util::spawn_process({.argv = {"reaped-at-once"}, .exec = end_before_held});
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error(), std::errc::no_such_process);
  // The pid may name another process by now.
  EXPECT_EQ(g_signals_sent_by_pid.load(), sent_before);
}

TEST(ReadSome, TellsDataFromTheEndAndFromATimeOut) {
  auto pipe = util::make_pipe();
  ASSERT_TRUE(pipe);
  std::string into;
  const auto soon = [] { return std::chrono::steady_clock::now() + 20ms; };
  EXPECT_EQ(util::read_some(pipe->read.get(), soon(), into), util::ReadOutcome::stopped);
  ASSERT_EQ(::write(pipe->write.get(), "ab", 2), 2);
  EXPECT_EQ(util::read_some(pipe->read.get(), soon(), into), util::ReadOutcome::data);
  EXPECT_EQ(into, "ab");
  pipe->write.reset();
  EXPECT_EQ(util::read_some(pipe->read.get(), soon(), into), util::ReadOutcome::end);
}

TEST(EnlargePipe, AWholeAskedForWriteFitsAtOnceAndAPipeNeverShrinks) {
  auto pipe = util::make_pipe();
  ASSERT_TRUE(pipe);
  const int had = ::fcntl(pipe->write.get(), F_GETPIPE_SZ);
  ASSERT_GT(had, 0);
  constexpr std::size_t kAsk = 1 << 20;  // the unprivileged limit on Linux by default
  const std::size_t got = util::enlarge_pipe(pipe->write.get(), kAsk);
  EXPECT_EQ(got, std::size_t(::fcntl(pipe->write.get(), F_GETPIPE_SZ))) << "reports what the pipe now holds";
  EXPECT_GE(got, std::size_t(had));
  EXPECT_GE(got, kAsk) << "the default system limit allows 1 MiB";
  // What the pipe holds goes in with one write that nobody reads.
  ASSERT_EQ(::fcntl(pipe->write.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string bytes(got, 'x');
  EXPECT_EQ(::write(pipe->write.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));

  EXPECT_EQ(util::enlarge_pipe(pipe->write.get(), 4096), got) << "a smaller ask leaves the pipe as it is";
  EXPECT_EQ(util::enlarge_pipe(-1, kAsk), 0u) << "no pipe: nothing to tell";
}

}  // namespace
