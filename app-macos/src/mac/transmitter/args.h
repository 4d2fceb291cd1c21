// The stream command line: NV12 video on descriptor 3 and a WAV stream on standard input, encoded and published
// by RTSP over TCP to a loopback port. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/protocol/inventory.h"
#include "core/protocol/stream_config.h"

namespace transmitter::args {

/// Where FFmpeg publishes: the RTSP path (the session id), the publish token and the loopback port.
struct Target {
  std::string path;
  std::string password;
  std::uint16_t port = 0;
};

/// The audio offset in seconds with exactly three decimals (250 gives "0.250", -40 gives "-0.040").
std::string format_offset(std::int32_t offset_ms);

/// The stream command line for `config` encoded with `encoder`, published to `target`; a non-zero
/// `audio_offset_ms` shifts the audio input by that many milliseconds.
std::vector<std::string> args(const protocol::StreamConfig& config, const protocol::Encoder& encoder,
                              const Target& target, std::int32_t audio_offset_ms);

}  // namespace transmitter::args
