// The `inventory` command: the inventory message as indented JSON on standard output and the collection time on
// standard error. Uses no front end and reads nothing from standard input.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mac/job.h"
#include "core/protocol/inventory.h"
#include "core/runtime/runtime.h"

namespace print_inventory {

namespace net = boost::asio;

/// Resolves the FFmpeg executable from the environment settings (writing out the carried image when needed).
using FindFfmpeg = std::function<std::string()>;

/// What standard error says when standard output did not take the whole JSON.
inline constexpr std::string_view kNotWhole = "inventory: standard output did not take the whole inventory\n";

/// Without the screen-recording permission: asks for it, writes "Screen Recording is not granted to this
/// terminal." on standard error and gives 1 (`find_ffmpeg` is not called). Otherwise collects the inventory,
/// prints it, waits on `pool` while standard output's reader takes it (`util::kStalledReader` at most without it
/// taking a byte) and gives 0 once it is written whole; else `kNotWhole` on standard error and 1 (a failing
/// stream, a reader that stalled).
net::awaitable<int> run(FindFfmpeg find_ffmpeg, std::shared_ptr<job::Job> job, runtime::BlockingPool pool);

/// The `inventory` message in its pretty JSON form, with a line end.
std::string json_text(const protocol::Inventory& inventory);

/// "inventory in {:.1} s\n".
std::string timing_line(float seconds);

}  // namespace print_inventory
