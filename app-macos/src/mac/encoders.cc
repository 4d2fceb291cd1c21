/*
 * Builds FFmpeg argument lists from pieces: the raw input, the encoder options and a probe command
 * combining both. The encoder name's suffix selects the tuning family and also serves as the key
 * for skipping vendors that failed.
 */
#include "mac/encoders.h"

#include <fmt/format.h>

namespace encoders {
namespace {

// "h264_videotoolbox" matches; a bare "videotoolbox" without an underscore does not.
bool is_videotoolbox(std::string_view encoder) {
  auto underscore = encoder.rfind('_');
  return underscore != std::string_view::npos && encoder.substr(underscore + 1) == "videotoolbox";
}

void append(Args& to, Args from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

Args video_input(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  // FFmpeg applies options to the next file named, so the format, size and rate must come before
  // "-i".
  return {"-f",         "rawvideo", "-pix_fmt",    "nv12",  "-video_size", fmt::format("{}x{}", width, height),
          "-framerate", fmt::to_string(fps),       "-color_range", "tv", "-colorspace", "bt709", "-i", "pipe:3"};
}

Args video_flags(std::string_view encoder, protocol::Codec codec, std::uint32_t fps, std::uint32_t bitrate_kbps) {
  const bool videotoolbox = is_videotoolbox(encoder);
  Args a{"-c:v", std::string(encoder)};
  if (videotoolbox) {
    append(a, {"-allow_sw", "0", "-realtime", "1", "-prio_speed", "1"});
  } else {
    append(a, {"-preset", "veryfast", "-tune", "zerolatency"});
  }
  const auto rate = fmt::format("{}k", bitrate_kbps);
  // The 64-bit factor keeps doubling a large fps from wrapping; 30 fps gives a key frame interval
  // of 60.
  append(a, {"-b:v", rate, "-maxrate", rate, "-bufsize", rate, "-bf", "0", "-g", fmt::to_string(2ull * fps)});
  switch (codec) {
    case protocol::Codec::h265:
      append(a, {"-profile:v", "main"});
      break;
    case protocol::Codec::h264:
      append(a, {"-profile:v", videotoolbox ? "constrained_baseline" : "baseline"});
      break;
    case protocol::Codec::av1:
      break;
  }
  return a;
}

std::string_view vendor(std::string_view encoder) {
  // "h264_videotoolbox" gives "videotoolbox" and "libx264" gives "cpu".
  auto underscore = encoder.rfind('_');
  if (underscore == std::string_view::npos) return "cpu";
  return encoder.substr(underscore + 1);
}

bool should_probe(std::string_view encoder, protocol::Codec, const std::set<std::string, std::less<>>& failed_vendors) {
  // The codec plays no part: one failed vendor rules out its encoders for every codec.
  return !failed_vendors.contains(vendor(encoder));
}

Args probe_args(std::string_view encoder, protocol::Codec codec) {
  Args a{"-hide_banner", "-loglevel", "error"};
  append(a, video_input(1280, 720, 30));
  // Placed after the input, this limits the output: 15 frames at 30 fps is half a second of video.
  append(a, {"-frames:v", "15"});
  append(a, video_flags(encoder, codec, 30, 2500));
  append(a, {"-f", "null", "-"});
  return a;
}

}  // namespace encoders
