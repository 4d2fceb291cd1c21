// FFmpeg options shared by the stream and the encoder-probe command lines, the probe command line itself,
// and the vendor rule that decides which encoder candidates get probed. Pure functions.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/enums.h"

namespace encoders {

using Args = std::vector<std::string>;

/// Input options for raw NV12 video of the given size and rate on descriptor 3.
Args video_input(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

/// Video encoder options: encoder, family tuning, rate control (one second of buffer, a key frame every two
/// seconds, no B-frames) and the codec's profile.
Args video_flags(std::string_view encoder, protocol::Codec codec, std::uint32_t fps, std::uint32_t bitrate_kbps);

/// The text after the last "_" of an FFmpeg encoder name (a slice of `encoder`), or "cpu" when it has none.
std::string_view vendor(std::string_view encoder);

/// True unless the candidate's vendor is in `failed_vendors`.
bool should_probe(std::string_view encoder, protocol::Codec codec, const std::set<std::string, std::less<>>& failed_vendors);

/// The probe command line: 15 frames of 1280x720 at 30 fps from descriptor 3, encoded into a null output.
Args probe_args(std::string_view encoder, protocol::Codec codec);

}  // namespace encoders
