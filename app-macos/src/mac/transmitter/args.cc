/*
 * Builds FFmpeg's argument list front to back: global options, video input, audio input, mapping,
 * encoding, then the output address. The order matters, since FFmpeg applies an option to the
 * input or output that follows it.
 */
#include "mac/transmitter/args.h"

#include <fmt/format.h>

#include "mac/encoders.h"

namespace transmitter::args {
namespace {

struct FrameSize {
  std::uint32_t width;
  std::uint32_t height;
};

// Must agree with frame_size in attempt.cc, which sizes the frames the pacer writes: raw video
// carries no dimensions, so a mismatch would garble the picture.
FrameSize frame_size(std::uint32_t resolution) {
  switch (resolution) {
    case 720:
      return {1280, 720};
    case 1440:
      return {2560, 1440};
    default:
      return {1920, 1080};
  }
}

void append(std::vector<std::string>& to, std::vector<std::string> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

std::string format_offset(std::int32_t offset_ms) {
  // Integer arithmetic keeps the three decimals exact; 64 bits so the most negative offset has a magnitude.
  const std::int64_t ms = offset_ms;
  const std::int64_t magnitude = ms < 0 ? -ms : ms;
  // The sign is printed apart because -40 / 1000 is 0 and would lose it; -1500 gives "-1.500".
  return fmt::format("{}{}.{:03}", ms < 0 ? "-" : "", magnitude / 1000, magnitude % 1000);
}

std::vector<std::string> args(const protocol::StreamConfig& config, const protocol::Encoder& encoder,
                              const Target& target, std::int32_t audio_offset_ms) {
  std::vector<std::string> a{"-hide_banner", "-loglevel", "error",        "-nostats",
                             "-progress",    "pipe:1",    "-stats_period", "0.5"};
  const auto size = frame_size(config.resolution);
  append(a, encoders::video_input(size.width, size.height, config.fps));
  // The tiny probe and zero analysis time keep FFmpeg from waiting on the live audio before it
  // starts.
  append(a, {"-thread_queue_size", "1024", "-f", "wav", "-max_size", "3840", "-probesize", "32", "-analyzeduration",
             "0"});
  // Has to precede the audio "-i" to shift that input alone.
  if (audio_offset_ms != 0) append(a, {"-itsoffset", format_offset(audio_offset_ms)});
  append(a, {"-i", "pipe:0", "-map", "0:v", "-map", "1:a"});
  append(a, encoders::video_flags(encoder.encoder, encoder.codec, config.fps, config.bitrate_kbps));
  append(a, {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-color_range", "tv"});
  append(a, {"-c:a", "libopus", "-b:a", "128k", "-ar", "48000", "-ac", "2"});
  if (encoder.codec == protocol::Codec::av1) append(a, {"-strict", "experimental"});
  // The address comes last, closing the output options above.
  append(a, {"-f", "rtsp", "-rtsp_transport", "tcp",
             fmt::format("rtsp://app:{}@127.0.0.1:{}/{}", target.password, target.port, target.path)});
  return a;
}

}  // namespace transmitter::args
