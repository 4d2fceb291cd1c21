// What one stream needs besides its configuration: built by the engine at each start and shared, immutable, with
// the transmitter for the life of that stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/tls_relay/pem.h"

namespace transmitter {

/// Passive, immutable once built; shared read-only between the engine and the transmitter's tasks. `password`
/// is the session's publish token: never show or log it.
struct Settings {
  std::string ffmpeg;                        // the FFmpeg executable
  std::string media_host;                    // media server host
  std::string path;                          // RTSP path: the session id
  std::string password;                      // RTSP password: the publish token
  tls_relay::Der certificate;                // the media server's pinned certificate
  std::optional<std::uint16_t> direct_port;  // Direct transport: the local MediaMTX's RTSP port, and no relay
  std::uint16_t media_port = 0;              // media server port
  bool process_loopback = false;             // the inventory's processLoopback; unused on macOS

  bool operator==(const Settings&) const = default;
};

}  // namespace transmitter
