// Orderly ending on termination signals, and the two small console functions: the invite prompt and opening a
// URL in the browser.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/runtime/channel.h"
#include "core/util/result.h"

namespace console {

/// One-shot acknowledgement that the start-up sequence has finished; shared by its sender and the waiter.
class Acks {
 public:
  void send();
  /// True when an acknowledgement arrived within `limit`.
  bool wait(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  int count_ = 0;
};

/// The requesting side of the end protocol, set once by `install`.
struct Shutdown {
  runtime::Sender<util::Unit> end_requests;
  std::shared_ptr<Acks> acks;
};

/// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every thread started from it later, and
/// starts the thread "signals" that takes them with `sigwait`. Call once, first in `main`, while no other thread
/// exists: a thread that does not block them could be handed one. (Unlike a handler, which ThreadSanitizer runs
/// only when the interrupted thread next passes through it, the waiter acts whatever the other threads are doing.)
/// Before `install` the first signal ends the process by its default action. Children get an empty mask.
void watch_signals();

/// Creates the end-request channel and the acknowledgement and stores the requesting side process-wide (a second
/// call keeps the first). From then on the first signal `watch_signals` takes runs `end_and_wait` and exits with
/// code 0; later ones do nothing more. The caller hands the receiver to the session and calls `Acks::send` once
/// when it is about to return.
std::pair<runtime::Receiver<util::Unit>, std::shared_ptr<Acks>> install();

/// Parks the calling thread for good when a signal taken after `install` is ending the process, so that nothing is
/// torn down (the runtime's threads joined) while the "signals" thread exits; returns at once otherwise.
void leave_to_signal_end();

/// Asks the session to end and waits at most `limit` for the acknowledgement. Returns at once before `install`.
/// The first call also bounds the exit that follows it (`exit_now`): the end's `limit` covers both.
void end_and_wait(std::chrono::milliseconds limit = std::chrono::seconds(4));

/// Ends the process from any thread on an end that must be quick (a termination signal, the window's close, a
/// confirmed end, a hand-over to another instance): gives the standard streams' writers up to a second to pass on
/// what was handed to them, and once an end has begun never past half a second before the bound of the first
/// `end_and_wait`, then `_exit` (no static destructors while other threads run). A reader that stops reading never
/// holds the exit, and one that reads gets every text handed over before.
[[noreturn]] void exit_now(int code);

/// Ends the process from any thread on a normal end (the run returned, a command is done, input ended): waits while
/// the standard streams' readers keep taking what was handed over, and gives up once bytes have waited
/// `util::kStalledReader` without the reader taking any, then `_exit`. Once an end has begun (`end_and_wait`), it
/// leaves as `exit_now` does, within that end's bound.
[[noreturn]] void exit_when_written(int code);

/// Where the invite prompt reads and speaks; the program's own are the shared stdin reader and `ui`.
struct PromptIo {
  std::function<std::optional<std::string>()> next_line;
  std::function<void(std::string_view)> prompt;
  std::function<void(std::string_view)> warn;
};

/// Asks "Invite:" until a line is an invite and returns it in stored form; end of input exits with code 1 (a normal
/// end: `exit_when_written`).
std::string prompt_invite(const PromptIo& io);

/// Starts "/usr/bin/open" with the URL and does not wait for it; a failure to start is ignored. The child inherits
/// standard input only: what it prints goes through a pipe and, once it has ended, on to our standard error with
/// the URL's fragment (where the control page's URL carries the host key) masked as "***". A background thread
/// reads the pipe and reaps the child.
void open_browser(std::string_view url);

}  // namespace console
