// Answering the system's question whether the application may quit (Cmd+Q, the Dock's Quit, log-out, restart,
// shut-down): the applicationShouldTerminate: method added to the application delegate's class, and the test that
// tells a system log-out, restart or shut-down apart from a user's Quit.
//
// Threads: the system asks on the main thread; `install` is called there once, in windowed mode.
#pragma once

#include <atomic>
#include <cstdint>

namespace quit {

/// The decision: true = terminate now, false = do not terminate. A plain function, called on the main thread.
using Decide = bool (*)();

/// Set once by `install`; a later install keeps the first function.
inline std::atomic<Decide> DECIDE{nullptr};

/// Stores `decide` and adds applicationShouldTerminate: (type "Q@:@", `should_terminate`) to the delegate's class.
/// False when the application has no delegate or its class already has that method.
bool install(Decide decide);

/// The added method: 1 (terminate now) when no decision is set or it says true, else 0 (cancel).
std::uint64_t should_terminate(void* self, const char* selector, void* sender);

/// True when the Apple event being answered asks to quit for a log-out, restart or shut-down.
bool system_quit();

}  // namespace quit
