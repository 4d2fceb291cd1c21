// The configuration of one local MediaMTX start attempt: its fresh API secret and the YAML text.
#pragma once

#include <string>
#include <string_view>

#include "core/direct/ports.h"
#include "core/util/result.h"

namespace direct {

/// The local API secret of one start attempt (it lives only in memory and in the configuration file):
/// 32 bytes from the operating system's random source as 64 lower-case hexadecimal digits, in byte order.
/// Fails with "No random numbers for MediaMTX's secret." when the source fails.
util::Result<std::string> random_secret();

/// The configuration text: two internal users ("app" may publish with the publish token, "local" may read and use
/// the API from 127.0.0.1 with the secret), listeners on 127.0.0.1 at the given ports, every other protocol off.
/// With `loopback` the WebRTC media port is bound to 127.0.0.1 and no ICE server is named; otherwise it listens on
/// all interfaces with one public STUN server (the build's STUN host). The token and the secret go into the text
/// without escaping, so each must be 1 to 64 of A-Z, a-z, 0-9, "_" and "-"; anything else is refused.
util::Result<std::string> local_config(const Ports& ports, std::string_view token, std::string_view secret,
                                       bool loopback);

}  // namespace direct
