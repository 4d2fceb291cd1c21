#pragma once
// CoreMedia-like times, format descriptions and sample buffers (video frames and audio chunks).
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "standin/ca.h"
#include "standin/cv.h"

namespace standin::cm {

/// A rational time (CMTime-like). Passive value.
struct Time {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  std::uint32_t flags = 0;
  std::int64_t epoch = 0;
};
constexpr std::uint32_t kTimeFlagsValid = 1;
constexpr Time make_time(std::int64_t value, std::int32_t timescale) { return Time{value, timescale, kTimeFlagsValid, 0}; }
/// Seconds of a valid time with a positive time scale, else none.
std::optional<double> seconds(const Time& t);

constexpr std::uint32_t kMediaTypeVideo = fourcc("vide");
constexpr std::uint32_t kMediaTypeAudio = fourcc("soun");

/// What a sample buffer carries: its media type and, for audio, the stream description.
struct FormatDescription {
  std::uint32_t media_type = 0;
  std::optional<ca::StreamDescription> audio;
};

/// Bytes of one audio buffer with its channel count (owned by the sample buffer).
struct AudioData {
  std::uint32_t channels = 0;
  std::vector<std::uint8_t> bytes;
};

/// One delivered sample: a video frame (pixel buffer), an audio chunk (format + buffers), or a status-only
/// sample with neither. Immutable once built; shared between the producer and handlers.
class SampleBuffer {
 public:
  static std::shared_ptr<const SampleBuffer> make_video(cv::PixelBufferRef image, Time presentation);
  static std::shared_ptr<const SampleBuffer> make_status_only(Time presentation);
  /// An audio chunk; format may be absent to model a buffer without a format description.
  static std::shared_ptr<const SampleBuffer> make_audio(std::optional<ca::StreamDescription> format,
                                                       std::vector<AudioData> buffers, std::uint32_t frames,
                                                       Time presentation);

  /// The pixel buffer; null for audio and status-only samples.
  cv::PixelBufferRef image_buffer() const { return image_; }
  /// Null when the sample has no format description.
  const FormatDescription* format_description() const { return format_ ? &*format_ : nullptr; }
  /// The audio stream description; null when absent.
  const ca::StreamDescription* audio_stream_description() const;
  /// A buffer list over this sample's audio bytes (valid while the sample buffer lives); none for video.
  std::optional<ca::BufferList> audio_buffer_list() const;
  std::uint32_t num_samples() const { return frames_; }
  Time presentation_time() const { return presentation_; }

 private:
  SampleBuffer() = default;
  cv::PixelBufferRef image_;
  std::optional<FormatDescription> format_;
  std::vector<AudioData> audio_;
  bool has_audio_ = false;
  std::uint32_t frames_ = 0;
  Time presentation_;
};
using SampleBufferRef = std::shared_ptr<const SampleBuffer>;

}  // namespace standin::cm
