#pragma once
// Synthetic media of the scripted machine: test-pattern frames and tones.
#include <cstdint>
#include <vector>

#include "standin/cm.h"
#include "standin/cv.h"

namespace standin::synth {

/// Bytes per row of a generated plane: always wider than the picture, so readers must honour the padding.
std::size_t padded_row(std::size_t width);
/// Value written into row padding (outside the video range, so leaked padding is visible).
constexpr std::uint8_t kPadding = 0xFF;

/// An NV12 video-range frame: a gradient, a bright bar moving with the frame number, the frame number as
/// 32 blocks (bit 31 first) along the top, chroma tinted by `tint` (the captured source).
cv::PixelBufferRef pattern_frame(std::size_t width, std::size_t height, std::uint64_t frame, std::uint32_t tint);

/// Reads the frame number back from the luma plane of a pattern frame (packed rows of `width` bytes).
std::uint64_t read_frame_number(const std::uint8_t* luma, std::size_t width, std::size_t height);

/// One tone. Passive value.
struct Tone {
  double hz = 440;
  double amplitude = 0.1;
};

/// A float chunk of `frames` frames, `channels` channels, at `rate`, starting at sample `position`, summing
/// the tones (every channel carries the same signal). Interleaved: one buffer; else one buffer per channel.
cm::SampleBufferRef tone_chunk(const std::vector<Tone>& tones, double rate, std::uint32_t channels,
                               std::uint32_t frames, std::uint64_t position, bool interleaved);

}  // namespace standin::synth
