#include "mac/audio/resample.h"

#include <algorithm>
#include <cmath>

namespace audio::stereo {

namespace {

constexpr std::uint32_t kOutputRate = 48000;
/// Room beyond the expected output for frames the converter's filter releases late.
constexpr std::uint32_t kSpareFrames = 64;
/// "No more data now": the fill returns what it has produced so far.
constexpr std::int32_t kNoMoreData = 1;

}  // namespace

std::int32_t supply(std::span<const float> chunk, bool& given, std::uint32_t* frames, const float** data) {
  if (given) {
    *frames = 0;
    *data = nullptr;
    return kNoMoreData;
  }
  given = true;
  *frames = static_cast<std::uint32_t>(chunk.size() / 2);
  *data = chunk.data();
  return 0;
}

std::vector<float> Resampler::process(std::span<const float> samples) {
  const auto capacity =
      static_cast<std::uint32_t>(std::ceil(static_cast<double>(samples.size() / 2) * ratio_)) + kSpareFrames;
  std::vector<float> out(2 * static_cast<std::size_t>(capacity), 0.0f);
  bool given = false;
  const Supply input = [&](std::uint32_t* frames, const float** data) { return supply(samples, given, frames, data); };
  std::uint32_t frames = capacity;
  converter_->fill(input, &frames, out.data());  // the status says nothing the frame count does not
  out.resize(std::min<std::size_t>(2 * static_cast<std::size_t>(frames), out.size()));
  return out;
}

std::vector<float> MicConverter::convert(std::span<const float> samples, double rate) {
  const auto r = static_cast<std::uint32_t>(rate);
  if (r == kOutputRate) return {samples.begin(), samples.end()};
  if (!resampler_ || r != rate_) {
    resampler_.reset();  // disposes of the previous converter
    rate_ = r;
    auto converter = factory_(rate);
    if (!converter) return {};
    resampler_.emplace(std::move(converter), kOutputRate / rate);
  }
  return resampler_->process(samples);
}

}  // namespace audio::stereo
