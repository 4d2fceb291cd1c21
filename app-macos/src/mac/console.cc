#include "mac/console.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/config/invite.h"
#include "core/util/masked.h"
#include "core/util/process.h"
#include "core/util/regular_file.h"
#include "core/util/stream_writer.h"
#include "mac/tool.h"
#include "core/util/thread_name.h"

namespace console {
namespace {

using Clock = std::chrono::steady_clock;

// Of an end's bound, what leaving itself is given once the standard streams have had their time.
constexpr auto kExitReserve = std::chrono::milliseconds(500);

std::mutex cell_mutex;
std::optional<Shutdown> SHUTDOWN;
std::atomic<bool> ending{false};  // a signal was taken after install: the "signals" thread exits
// Where the first end's bound runs out (`end_and_wait`), as ticks of Clock; 0 while no end has begun.
std::atomic<Clock::rep> end_bound{0};

void note_end(std::chrono::milliseconds limit) {
  Clock::rep none = 0;
  end_bound.compare_exchange_strong(none, (Clock::now() + limit).time_since_epoch().count());
}

// How long an exit lets the standard streams' readers take what was handed over: a short while from now, and once
// an end has begun never past its bound (less what leaving takes), so that a stalled reader cannot stretch the end.
Clock::time_point exit_deadline() {
  const auto soon = Clock::now() + util::kLeaveDrain;
  const auto bound = end_bound.load();
  return bound == 0 ? soon : std::min(soon, Clock::time_point(Clock::duration(bound)) - kExitReserve);
}

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
  return set;
}

// Before `install` the signal does what it would have done unblocked: its default action ends the process.
[[noreturn]] void end_by_default(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);  // aimed at this thread, which no longer blocks it
  exit_now(128 + signal);  // not reached: the three signals terminate by default
}

// Takes the first signal, ends the session and exits; later signals stay blocked and pending.
void signal_thread(sigset_t signals) {
  util::name_this_thread("signals");
  int signal = 0;
  if (::sigwait(&signals, &signal) != 0) util::abort_with("sigwait\n");  // only for a set it cannot wait for
  bool installed = false;
  {
    std::lock_guard lock(cell_mutex);
    installed = SHUTDOWN.has_value();
  }
  if (!installed) end_by_default(signal);
  ending = true;
  try {
    end_and_wait();
  } catch (...) {
  }
  exit_now(0);
}

}  // namespace

void watch_signals() {
  const sigset_t signals = termination_signals();
  if (const int err = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); err != 0) {
    throw std::system_error(err, std::system_category(), "blocking the termination signals");
  }
  std::thread(signal_thread, signals).detach();
}

void leave_to_signal_end() {
  if (!ending) return;
  for (;;) ::pause();  // the signals stay blocked here: only the exit ends this
}

void Acks::send() {
  std::lock_guard lock(mutex_);
  ++count_;
  arrived_.notify_all();
}

bool Acks::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, limit, [&] { return count_ > 0; })) return false;
  --count_;
  return true;
}

std::pair<runtime::Receiver<util::Unit>, std::shared_ptr<Acks>> install() {
  auto [tx, rx] = runtime::unbounded<util::Unit>();
  auto acks = std::make_shared<Acks>();
  std::lock_guard lock(cell_mutex);
  if (!SHUTDOWN) SHUTDOWN = Shutdown{std::move(tx), acks};
  return {std::move(rx), std::move(acks)};
}

void end_and_wait(std::chrono::milliseconds limit) {
  note_end(limit);
  std::optional<Shutdown> shutdown;
  {
    std::lock_guard lock(cell_mutex);
    shutdown = SHUTDOWN;
  }
  if (!shutdown) return;
  shutdown->end_requests.send(util::Unit{});  // a lost session makes this a no-op
  shutdown->acks->wait(limit);
}

void exit_now(int code) {
  try {
    (void)util::drain_standard_streams(exit_deadline());
  } catch (...) {  // no writer thread could be started: there is nothing to drain
  }
  ::_exit(code);
}

void exit_when_written(int code) {
  if (end_bound.load() != 0) exit_now(code);
  try {
    (void)util::drain_standard_streams_while_read(util::kStalledReader);
  } catch (...) {  // no writer thread could be started: there is nothing to drain
  }
  ::_exit(code);
}

std::string prompt_invite(const PromptIo& io) {
  for (;;) {
    io.prompt("Invite:");
    auto line = io.next_line();
    if (!line) exit_when_written(1);
    if (auto invite = config::normalize_invite(*line)) return *invite;
    io.warn("That doesn't look like an invite (26 letters and digits 2-7).");
  }
}

void open_browser(std::string_view url) {
  // "open" names the URL it was given when it fails, and the control page's URL carries the host key in its
  // fragment; in windowed mode standard error is the log. So it prints into a pipe of its own, and what it said is
  // passed on once it has ended, whole, so that a key split across reads is masked too.
  auto pipe = util::make_pipe();
  if (!pipe) return;
  auto open = tool::spawn(tool::kOpen, {std::string(url)}, {.out = pipe->write.get(), .err = pipe->write.get()});
  pipe->write.reset();
  if (!open.ok()) return;
  const auto hash = url.find('#');
  std::string secret(hash == std::string_view::npos ? std::string_view() : url.substr(hash + 1));
  // Read and reaped in the background so the caller does not wait.
  std::thread([open = std::move(open.value()), output = std::move(pipe->read), secret = std::move(secret)]() mutable {
    std::string said;
    try {
      auto printed = util::read_all(output.get());  // a read error passes nothing on
      if (printed) said = util::masked(*printed, {secret});
    } catch (...) {  // out of memory: nothing is passed on
      said.clear();
    }
    (void)open.wait();
    util::standard_error().write(std::move(said));
  }).detach();
}

}  // namespace console
