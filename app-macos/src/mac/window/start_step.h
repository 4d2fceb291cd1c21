// The windowed host's start step, run by a zero-delay timer inside the running event loop: the first-open step,
// the log file, showing the window, the quit hook and the "core" thread. The window's own parts come in as
// functions, so the order is kept here and the toolkit code only supplies them.
//
// Threads: the main thread.
#pragma once

#include <functional>

#include "mac/window/core.h"
#include "mac/window/quit_now.h"
#include "mac/window/steps.h"

namespace window {

/// What the start step runs: the entry point's steps and the window host's parts.
struct StartHooks {
  Steps steps;                      // the first-open step and the core step (`steps`)
  std::function<void()> show;       // shows the window and keeps its handle (stops with "show window" itself)
  QuitDecision decide;              // the window's quit decision over its view model
  std::function<void()> core_done;  // run on the core thread when it ends: post "quit unless the end page shows"
};

/// Runs the start step in order. A hand-over of the first-open step exits at once with code 0, before the log
/// file is touched. A quit hook that cannot be added is reported on standard error (by then the log file).
/// Returns the started core thread.
CoreThread start_step(StartHooks hooks);

}  // namespace window
