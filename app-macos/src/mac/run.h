// The start-up and session driver every front end shares: output, permission and FFmpeg checks, signal handling,
// the settings file and inventory, then one session after another until one ends for good.
//
// Threads: one task on the multi-thread runtime; the invite prompt runs on the runtime's blocking pool.
#pragma once

#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "mac/entry/mode.h"
#include "core/runtime/runtime.h"

/// Runs until the last session ends; gives the process exit code. `rt` outlives the call.
boost::asio::awaitable<int> run(runtime::Runtime& rt, std::optional<std::filesystem::path> bundle, Mode mode,
                                bool translocated);
