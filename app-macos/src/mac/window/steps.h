// What windowed mode runs besides the window: the first-open step and the core step of the bundle the program runs
// from. The entry point makes them and hands them to the windowed host, whose start step runs them.
//
// Threads: `steps` on the main thread; the first-open step runs on the main thread inside the event loop, the core
// step on the thread "core".
#pragma once

#include <filesystem>
#include <functional>

namespace window {

/// The two steps, as the start step takes them.
struct Steps {
  /// The first-open step; true means another process now serves the user (this one exits with code 0). Empty when
  /// the program runs from no bundle.
  std::function<bool()> first_open;
  /// The start-up sequence in window mode; its exit code.
  std::function<int()> core;
};

/// The steps of `bundle`: `relocate::first_open` of the bundle and its original path, and the core step, which
/// builds the multi-thread runtime, runs the start-up sequence in window mode with the bundle and whether it runs
/// from a translocated copy (its original path differs), drops the runtime and gives the exit code.
Steps steps(const std::filesystem::path& bundle);

}  // namespace window
