// Windowed mode's answer to a quit request, and ending the stream and the process from a thread of its own.
// The window host supplies the window's own decision (over its view model); this module adds the system-quit
// test, raising the windows and the end protocol around it.
//
// Threads: `set_quit_decision` and `quit_now` on the main thread only; `end` from any thread.
#pragma once

#include <functional>
#include <optional>

namespace window {

/// What the window's decision made of a quit request, after it changed and showed its view model.
enum class QuitFollowUp {
  cancel,     // ending is already under way: do not terminate
  terminate,  // no live card: terminate now
  confirm,    // the end-stream confirmation is shown: bring the windows forward, do not terminate
  end,        // the ending state is shown: end the stream (`end`), do not terminate
};

/// The window's decision; none when no window is shown (never shown, or already gone).
using QuitDecision = std::function<std::optional<QuitFollowUp>()>;

/// Installed by the window host once the window is shown.
void set_quit_decision(QuitDecision decision);

/// The decision `quit::install` is given: a log-out, restart or shut-down ends the session (at most 4 seconds)
/// and terminates; otherwise the window's decision and its follow-up. True = terminate now.
bool quit_now();

/// Deminiaturizes every window of the application, orders it front as key, and activates the application.
void raise_windows();

/// On a detached thread of its own: the end protocol (at most 4 seconds), then exit code 0. Stops the program
/// with "failed to spawn thread" when no thread can be started.
void end();

}  // namespace window
