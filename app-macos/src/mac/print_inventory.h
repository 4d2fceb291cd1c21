// The `inventory` command: the inventory message as indented JSON on standard output and the collection time on
// standard error. Uses no front end and reads nothing from standard input.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mac/job.h"
#include "core/protocol/inventory.h"
#include "core/runtime/runtime.h"

namespace print_inventory {

namespace net = boost::asio;

/// Resolves the FFmpeg executable from the environment settings (writing out the carried image when needed).
using FindFfmpeg = std::function<std::string()>;

/// Without the screen-recording permission: asks for it, writes "Screen Recording is not granted to this
/// terminal." on standard error and gives 1 (`find_ffmpeg` is not called). Otherwise collects the inventory,
/// prints it and gives 0.
net::awaitable<int> run(FindFfmpeg find_ffmpeg, std::shared_ptr<job::Job> job, runtime::BlockingPool pool);

/// The `inventory` message in its pretty JSON form, with a line end.
std::string json_text(const protocol::Inventory& inventory);

/// "inventory in {:.1} s\n".
std::string timing_line(float seconds);

}  // namespace print_inventory
