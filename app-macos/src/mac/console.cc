#include "mac/console.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/config/invite.h"
#include "standin/paths.h"
#include "mac/tool.h"
#include "core/util/thread_name.h"

namespace console {
namespace {

std::mutex cell_mutex;
std::optional<Shutdown> SHUTDOWN;
std::atomic<bool> ending{false};  // a signal was taken after install: the "signals" thread exits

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
  if (::sigwait(&signals, &signal) != 0) {  // fails only for a set it cannot wait for
    std::fputs("sigwait\n", stderr);
    std::abort();
  }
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
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

std::string prompt_invite(const PromptIo& io) {
  for (;;) {
    io.prompt("Invite:");
    auto line = io.next_line();
    if (!line) exit_now(1);
    if (auto invite = config::normalize_invite(*line)) return *invite;
    io.warn("That doesn't look like an invite (26 letters and digits 2-7).");
  }
}

void open_browser(std::string_view url) {
  // Reaped in the background so the caller does not wait.
  constexpr const char* kOpen = "/usr/bin/open";
  auto pid = tool::spawn(standin::paths::host(kOpen), kOpen, {std::string(url)}, {});
  if (pid.ok()) tool::reap_later(pid.value());
}

}  // namespace console
