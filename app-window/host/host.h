// Windowed mode's host: the toolkit's event loop on the main thread, the window and its callbacks, the close
// request, the start step inside the running loop, and the process exit code from the core thread's state.
//
// Threads: `run` on the main thread, once. The core step runs on the thread "core"; everything that touches the
// window or its view model runs on the main thread, reached from elsewhere by posting into the event loop.
#pragma once

#include "mac/window/steps.h"

namespace window {

/// Creates the window, runs the event loop until something quits it and returns the exit code: no core thread →
/// 1; a finished core → its code (1 after a failure); a core still running → 1 (it is left to the process exit).
/// Stops the program with "window", "show window" or "event loop" when the toolkit fails. `argc`/`argv` must
/// outlive the process (the toolkit keeps them).
int run(int& argc, char** argv, Steps steps);

}  // namespace window
