#include "mac/console.h"

#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/config/invite.h"
#include "standin/paths.h"
#include "mac/tool.h"
#include "core/util/thread_name.h"

namespace console {
namespace {

std::mutex cell_mutex;
std::optional<Shutdown> SHUTDOWN;
std::atomic<bool> signalled{false};
int signal_pipe[2] = {-1, -1};

void on_signal(int) {
  int saved = errno;
  if (!signalled.exchange(true)) {
    char byte = 1;
    [[maybe_unused]] auto n = ::write(signal_pipe[1], &byte, 1);
  }
  errno = saved;
}

// Waits for the first signal, ends the session and exits.
void signal_thread() {
  util::name_this_thread("signals");
  char byte;
  while (::read(signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  try {
    end_and_wait();
  } catch (...) {
  }
  exit_now(0);
}

void handle(int signal, const char* label) {
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(signal, &action, nullptr) != 0) {
    std::fprintf(stderr, "%s\n", label);
    std::abort();
  }
}

}  // namespace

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
  if (signal_pipe[0] < 0) {
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0) {
      std::fputs("SIGINT handler\n", stderr);
      std::abort();
    }
    std::thread(signal_thread).detach();
    handle(SIGINT, "SIGINT handler");
    handle(SIGTERM, "SIGTERM handler");
    handle(SIGHUP, "SIGHUP handler");
  }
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
