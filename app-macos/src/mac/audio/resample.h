// Microphone rate conversion to 48000 Hz through the platform's audio converter and its pull protocol.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace audio::stereo {

/// Where the converter's input callback hands over input: *frames frames of interleaved stereo floats at *data.
/// Returns 0 when it gave data, or a non-zero status (with *frames 0) when it has nothing now.
using Supply = std::function<std::int32_t(std::uint32_t* frames, const float** data)>;

/// One platform audio converter (AudioConverter) from interleaved stereo 32-bit float at some rate to the same
/// at 48000 Hz. It keeps its filter state between fills; destroying it disposes of it.
class Converter {
 public:
  virtual ~Converter() = default;
  /// Produces up to *frames frames into `out` (2 floats per frame), pulling input through `supply` as often
  /// as it needs; sets *frames to the frames produced and returns the platform status.
  virtual std::int32_t fill(const Supply& supply, std::uint32_t* frames, float* out) = 0;
};

/// Creates a converter for input at `rate` Hz (as given, not truncated); null when creation fails. The macOS
/// implementation calls AudioConverterNew with linear PCM, flags 9 (float, packed), 8 bytes per packet and per
/// frame, 1 frame per packet, 2 channels of 32 bits, at `rate` and at 48000 Hz, and sets no other property.
using ConverterFactory = std::function<std::unique_ptr<Converter>(double rate)>;

/// The converter's input callback for one chunk: the whole chunk at the first request, then 0 frames with
/// status 1 ("no more data now"), so each fill converts exactly what it was given.
std::int32_t supply(std::span<const float> chunk, bool& given, std::uint32_t* frames, const float** data);

/// Resamples successive chunks of one microphone stream with one converter. Used by one thread at a time.
class Resampler {
 public:
  Resampler(std::unique_ptr<Converter> converter, double ratio) : converter_(std::move(converter)), ratio_(ratio) {}

  /// The chunk (interleaved stereo) at 48000 Hz; the converter may hold back a few frames for its filter.
  std::vector<float> process(std::span<const float> samples);

 private:
  std::unique_ptr<Converter> converter_;
  double ratio_;  // 48000 / input rate
};

/// The microphone handler's converter: passes 48000 Hz through and rebuilds its resampler whenever the
/// (truncated) input rate changes. Used by the one microphone handler of an audio stream.
class MicConverter {
 public:
  explicit MicConverter(ConverterFactory factory) : factory_(std::move(factory)) {}

  /// `samples` (interleaved stereo at `rate` Hz) at 48000 Hz. Empty when no converter could be created: the
  /// chunk is dropped and the next chunk tries again.
  std::vector<float> convert(std::span<const float> samples, double rate);

 private:
  ConverterFactory factory_;
  std::uint32_t rate_ = 0;
  std::optional<Resampler> resampler_;
};

}  // namespace audio::stereo
