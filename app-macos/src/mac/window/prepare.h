// The windowed start-up's own steps, before the permission check: clearing the work folders that interrupted
// moves and updates left behind, then the update step (or, from a translocated copy, the warning that updates
// cannot be installed from there).
//
// Threads: a step of the start-up task; the update's question and transfers use the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/platform/platform.h"
#include "core/platform/ui.h"
#include "core/runtime/runtime.h"

namespace window {

/// The bundles whose leftover work folders are cleared, in order: "/Applications/Cindral.app" (its macOS name),
/// "Applications/Cindral.app" in the raw HOME (relative without HOME), and the running bundle when there is one.
std::vector<std::filesystem::path> cleanup_targets(const std::optional<std::filesystem::path>& bundle);

/// Clears the work folders, then warns "Cindral can't update from here. Drag it to Applications." when
/// translocated, else runs the update step against `base_url`. Returns unless an update relaunched the program.
boost::asio::awaitable<void> prepare(runtime::BlockingPool pool, platform::Platform& platform, platform::Ui& ui,
                                     const std::optional<std::filesystem::path>& bundle, bool translocated,
                                     std::string base_url);

}  // namespace window
