// Free loopback ports for one local MediaMTX.
#pragma once

#include <cstdint>
#include <string>

#include "core/util/result.h"

namespace direct {

/// The four ports of one MediaMTX instance.
struct Ports {
  uint16_t api = 0;
  uint16_t rtsp = 0;
  uint16_t webrtc = 0;  // TCP: HTTP and WHEP
  uint16_t udp = 0;     // WebRTC media
  bool operator==(const Ports&) const = default;
};

/// Binds three TCP listeners and one UDP socket to 127.0.0.1 with system-chosen ports, reads the ports while all
/// four are bound (so they differ), then closes them. The error is the system's description.
util::Result<Ports> free_ports();

}  // namespace direct
