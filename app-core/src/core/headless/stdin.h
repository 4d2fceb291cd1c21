// The process-wide reader of standard input. Lines wait in a queue for the shell's prompts until a session
// switches the reader to command mode; then each line becomes a command sent to the engine.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/control/control.h"
#include "core/runtime/channel.h"

namespace headless {

/// The longest line read, in bytes without its line end: far above the longest command of use (a configuration
/// excluding every application of the inventory takes tens of KiB), so only a runaway line is dropped.
inline constexpr std::size_t kMaxLineBytes = std::size_t{2} << 20;

/// The reader's mutable state, guarded by `Shared::mutex`.
struct Inner {
  std::deque<std::string> queue;                            // lines for next_line or the next commands()
  std::optional<runtime::Sender<control::Command>> sender;  // present in command mode
  bool closed = false;                                      // input ended or failed; never cleared
};

/// What the handle, the reader thread and every caller share; lives as long as any handle.
struct Shared {
  std::function<void(std::string_view)> report;  // how a dropped line is reported
  std::mutex mutex;
  Inner inner;
  std::condition_variable wakeup;  // signalled when a line is queued and when input ends
};

/// A handle to one reader state. Cheap to copy; every operation is thread-safe.
class Stdin {
 public:
  explicit Stdin(std::function<void(std::string_view)> report);

  /// The oldest queued line, waiting as long as it takes; none once input has ended and the queue is empty.
  std::optional<std::string> next_line() const;

  /// Switches to command mode: queued lines become the first commands of the returned channel, in order.
  runtime::Receiver<control::Command> commands() const;

  /// The reader loop over a descriptor (read in blocks of 8192 bytes): delivers each line, reports lines that
  /// are not UTF-8, closes at end of input or on a reading error. A line longer than `kMaxLineBytes` is reported
  /// ("ignored stdin line "{first characters}": longer than {} bytes"), in queue mode as in command mode, and
  /// dropped: the reader keeps no more of it than that. An interrupted read is retried, and a read that would
  /// block (a non-blocking descriptor) waits until the descriptor is readable, then reads again.
  void reading(int fd) const;

  /// Delivers one line: sent as a command in command mode, else copied into the queue.
  void push(std::string_view line) const;
  void close() const;

 private:
  std::optional<control::Command> command_of(std::string_view line) const;  // caller holds the mutex
  std::shared_ptr<Shared> shared_;
};

/// The process-wide reader; the first call starts the detached thread "stdin" over standard input, whose
/// reports go to standard error as "  ! {}".
Stdin stdin();

}  // namespace headless
