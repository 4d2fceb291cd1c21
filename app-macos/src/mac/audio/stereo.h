// Conversion of any channel layout to interleaved stereo.
#pragma once

#include <cstddef>
#include <vector>

namespace audio::stereo {

/// Interleaved stereo (2 x `frames` values) from `channels` channels read through `sample(frame, channel)`:
/// mono is duplicated, stereo kept, and with three or more channels left is the mean of the even channels and
/// right the mean of the odd ones. REQUIRES: channels >= 1.
template <class Sample>
std::vector<float> to_stereo(std::size_t frames, std::size_t channels, Sample sample) {
  std::vector<float> out;
  out.reserve(2 * frames);
  const auto left_count = static_cast<float>((channels + 1) / 2);
  const auto right_count = static_cast<float>(channels / 2);
  for (std::size_t f = 0; f < frames; ++f) {
    if (channels == 1) {
      const float s = sample(f, 0);
      out.push_back(s);
      out.push_back(s);
      continue;
    }
    if (channels == 2) {
      out.push_back(sample(f, 0));
      out.push_back(sample(f, 1));
      continue;
    }
    float left = 0, right = 0;
    for (std::size_t c = 0; c < channels; c += 2) left += sample(f, c);
    for (std::size_t c = 1; c < channels; c += 2) right += sample(f, c);
    out.push_back(left / left_count);
    out.push_back(right / right_count);
  }
  return out;
}

}  // namespace audio::stereo
