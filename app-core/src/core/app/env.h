// The settings the shell reads from the environment once at start-up and lends to every session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/tls_relay/pem.h"
#include "core/util/trusted.h"

namespace app {

/// Read-only for the rest of the run; each session borrows it.
struct Env {
  std::string server;                   // the service's base URL (scheme and host)
  std::string ffmpeg;                   // the FFmpeg executable
  std::string media_host;               // the media server the relay connects to
  std::string config_path;              // the settings file; its folder also holds the MediaMTX files
  util::Trust trust;                    // where the program's own files are judged before they are read, run or
                                        // written (util::trust_problem): HOME, or with HOME unset the per-user
                                        // folder in the shared temporary folder that holds the support folder
  tls_relay::Der certificate;           // the media server's pinned certificate (DER)
  std::optional<std::string> mediamtx;  // the MediaMTX executable; absent: Direct is impossible
  std::uint16_t media_port = 8322;
  bool direct_loopback = false;  // Direct keeps WebRTC on loopback and uses no STUN server

  bool operator==(const Env&) const = default;
};

}  // namespace app
