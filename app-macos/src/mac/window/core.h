// The windowed host's "core" thread and how its state becomes the process exit code when the event loop ends.
//
// Threads: `CoreThread` is owned by the main thread; the thread it starts is detached, so a stuck core never keeps
// the process from exiting.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace window {

/// Where the core thread stands when the event loop has ended. Passive value.
struct CoreState {
  enum class Kind { not_started, running, finished, failed };
  Kind kind = Kind::not_started;
  int code = 0;  // the core step's exit code when finished
};

/// The process exit code of windowed mode: the core step's code when it finished; 1 when it failed, is still
/// running, or was never started. Pure.
int exit_code(const CoreState& state);

/// One run of the core step on a thread named "core".
class CoreThread {
 public:
  /// Starts `step`; when it has returned (or failed, which goes through `failure::report`), `done` runs on the core
  /// thread (the host posts "quit the event loop unless the end page shows" from there). Stops the program with
  /// "core thread" when no thread can be started.
  static CoreThread start(std::function<int()> step, std::function<void()> done);

  /// The state, after waiting at most `grace` for a thread that is still running (it may be just about to
  /// finish after asking the loop to quit).
  CoreState state(std::chrono::milliseconds grace) const;

 private:
  struct Shared;
  explicit CoreThread(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace window
