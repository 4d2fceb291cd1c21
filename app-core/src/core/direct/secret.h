// The local API secret of one MediaMTX start attempt.
#pragma once

#include <string>

#include "core/util/result.h"

namespace direct {

/// 32 bytes from the operating system's random source as 64 lower-case hexadecimal digits, in byte order.
/// Fails with "No random numbers for MediaMTX's secret." when the source fails.
util::Result<std::string> random_secret();

}  // namespace direct
