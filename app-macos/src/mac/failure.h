// The process-wide failure hook of windowed mode: a failure that escapes a thread's work (an exception out of the
// core step, a detached task or a runtime worker) is shown to the user as "Something went wrong: {}" and then
// reported on standard error (the log file in windowed mode).
//
// Threads: `install` once on the main thread before other threads start; `report` from any thread.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace failure {

/// Shows the user-facing sentence (the window's end page through `ui::fatal`). Called on the failing thread.
using Show = std::function<void(std::string_view sentence)>;

/// Installs the hook and routes the runtime's detached-task and worker failures through `report`. A second call
/// replaces the sink.
void install(Show show);

/// "Something went wrong: {}" with the first line of `text`, or "unknown" when that is empty. Pure.
std::string message(std::string_view text);

/// The text of an exception: its what(), empty for one that is not a std::exception.
std::string text_of(std::exception_ptr e);

/// Shows `message(text)` through the installed hook (nothing when none is installed), then writes
/// "thread '{name}' failed: {text}" to standard error.
void report(std::string_view text);

/// Stops the program on a broken invariant: the label on standard error, then abort.
[[noreturn]] void stop(std::string_view label);

}  // namespace failure
