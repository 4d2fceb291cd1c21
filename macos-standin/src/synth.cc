/*
 * Makes repeatable test pictures and sound from nothing but their arguments; no state is kept
 * between calls. A picture carries its own frame number as 32 light or dark blocks in the top
 * rows, and the reader decodes them from luma whose rows have been packed to the visible width.
 * Writer and reader derive the block size from the same width and height, so both must be given
 * the same ones. Sound is computed from an absolute position, so chunks made one after another
 * join without a click.
 */
#include "standin/synth.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace standin::synth {

// Rounds up to a multiple of 64 and adds 64 more, so a row has padding even when the width is
// already aligned: 100 gives 192, 64 gives 128.
std::size_t padded_row(std::size_t width) { return (width + 63) / 64 * 64 + 64; }

namespace {

// Side of one number block: 32 must fit across the width, at most 16 pixels. 100 by 50 gives
// min(3, 12, 16) = 3. Below 32 pixels wide the result is 1 and the blocks no longer all fit.
std::size_t block_size(std::size_t width, std::size_t height) {
  return std::max<std::size_t>(1, std::min({width / 32, height / 4, std::size_t(16)}));
}

}  // namespace

cv::PixelBufferRef pattern_frame(std::size_t width, std::size_t height, std::uint64_t frame, std::uint32_t tint) {
  const std::size_t stride = padded_row(width);
  // Every byte of both planes is written below, padding included.
  auto buffer = cv::PixelBuffer::make_nv12(width, height, stride, cv::PixelBuffer::Fill::none);
  std::uint8_t* y = buffer->mutable_plane(0);
  std::uint8_t* uv = buffer->mutable_plane(1);
  const std::size_t bar_width = std::max<std::size_t>(1, width / 16);
  // Moves 8 pixels a frame and wraps: at width 64, frame 9 starts at 72 % 64 = 8. The test for
  // zero avoids a modulo by zero.
  const std::size_t bar = width ? (frame * 8) % width : 0;
  const std::size_t block = block_size(width, height);
  // The gradient depends on row + column only, so each row is a window into one precomputed line.
  std::vector<std::uint8_t> gradient(width + height);
  // k stays below width + height, so the ramp ends at 215 at most, darker than the bar's 235.
  for (std::size_t k = 0; k < gradient.size(); ++k) gradient[k] = std::uint8_t(16 + k * 200 / (width + height));
  for (std::size_t r = 0; r < height; ++r) {
    std::uint8_t* row = y + r * stride;
    std::memcpy(row, gradient.data() + r, width);
    std::memset(row + bar, 235, std::min(bar_width, width - bar));
    // Drawn after the bar, which would otherwise hide bits. The highest bit comes first, so frame
    // 2 lights only block 30; bits above the low 32 are not drawn.
    if (r < block)
      for (std::size_t c = 0; c < std::min(width, 32 * block); ++c) row[c] = ((frame >> (31 - c / block)) & 1) ? 235 : 16;
    std::memset(row + width, kPadding, stride - width);
  }
  // Both chroma values stay within 96 to 159; tint 1 gives 133 and 155, and tints 64 apart look
  // the same.
  const std::uint8_t cb = std::uint8_t(96 + (tint * 37) % 64);
  const std::uint8_t cr = std::uint8_t(96 + (tint * 59) % 64);
  // Every chroma row is the same: build it once, padding included, and copy it.
  std::vector<std::uint8_t> chroma(stride, kPadding);
  for (std::size_t c = 0; c < width; ++c) chroma[c] = c % 2 ? cr : cb;
  for (std::size_t r = 0; r < height / 2; ++r) std::memcpy(uv + r * stride, chroma.data(), stride);
  return buffer;
}

// Rows are taken to be width bytes apart, so padding must be removed first. Needs a width of at
// least 32 and one row.
std::uint64_t read_frame_number(const std::uint8_t* luma, std::size_t width, std::size_t height) {
  const std::size_t block = block_size(width, height);
  std::uint64_t n = 0;
  for (std::size_t bit = 0; bit < 32; ++bit) {
    const std::size_t c = bit * block + block / 2;
    const std::size_t r = block / 2;
    // Samples each block's centre; 128 lies between the written 16 and 235.
    n = (n << 1) | (luma[r * width + c] > 128 ? 1 : 0);
  }
  return n;
}

cm::SampleBufferRef tone_chunk(const std::vector<Tone>& tones, double rate, std::uint32_t channels,
                               std::uint32_t frames, std::uint64_t position, bool interleaved) {
  std::vector<float> signal(frames, 0.0f);
  for (const Tone& t : tones) {
    for (std::uint32_t f = 0; f < frames; ++f) {
      // The phase is taken modulo one period so long streams keep their precision.
      const double cycles = std::fmod(double(position + f) * t.hz / rate, 1.0);
      signal[f] += float(t.amplitude * std::sin(2 * std::numbers::pi * cycles));
    }
  }
  ca::StreamDescription format;
  format.sample_rate = rate;
  format.format_id = ca::kFormatLinearPCM;
  format.format_flags = ca::kFormatFlagIsFloat | ca::kFormatFlagIsPacked |
                        (interleaved ? 0 : ca::kFormatFlagIsNonInterleaved);
  // Without interleaving the format describes a single channel's buffer, hence 4 bytes whatever
  // the channel count; two interleaved channels give 8.
  format.bytes_per_frame = interleaved ? 4 * channels : 4;
  format.bytes_per_packet = format.bytes_per_frame;
  format.frames_per_packet = 1;
  format.channels_per_frame = channels;
  format.bits_per_channel = 32;

  std::vector<cm::AudioData> buffers;
  if (interleaved) {
    cm::AudioData d{channels, std::vector<std::uint8_t>(std::size_t(frames) * channels * 4)};
    for (std::uint32_t f = 0; f < frames; ++f)
      for (std::uint32_t c = 0; c < channels; ++c)
        std::memcpy(d.bytes.data() + (std::size_t(f) * channels + c) * 4, &signal[f], 4);
    buffers.push_back(std::move(d));
  } else {
    for (std::uint32_t c = 0; c < channels; ++c) {
      cm::AudioData d{1, std::vector<std::uint8_t>(std::size_t(frames) * 4)};
      std::memcpy(d.bytes.data(), signal.data(), d.bytes.size());
      buffers.push_back(std::move(d));
    }
  }
  // The time is position over rate: 48000 at 48000 Hz is one second.
  return cm::SampleBuffer::make_audio(format, std::move(buffers), frames,
                                      cm::make_time(std::int64_t(position), std::int32_t(rate)));
}

}  // namespace standin::synth
