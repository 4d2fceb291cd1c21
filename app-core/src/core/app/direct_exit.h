// The engine's watch on its local MediaMTX.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/direct/direct.h"

namespace app {

/// With no record held, never completes (until cancelled). Otherwise waits until MediaMTX has exited, then gives
/// its settled, masked output; the record stays held. Cancellable: a cancelled watch changes nothing.
/// REQUIRES: `running` is not changed while the watch waits (it runs in the engine's own task).
boost::asio::awaitable<std::string> direct_exit(std::optional<direct::Direct>& running);

}  // namespace app
