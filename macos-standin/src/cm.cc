/*
 * Builds immutable media samples in three shapes, video, audio and status-only, and reads their
 * timing and audio back. Samples are shared by pointer, and audio is lent out rather than copied.
 */
#include "standin/cm.h"

namespace standin::cm {

std::optional<double> seconds(const Time& t) {
  // Rejecting a zero or negative timescale also prevents division by zero; a valid 1800 at
  // timescale 600 gives 3 seconds.
  if (!(t.flags & kTimeFlagsValid) || t.timescale <= 0) return std::nullopt;
  return double(t.value) / double(t.timescale);
}

std::shared_ptr<const SampleBuffer> SampleBuffer::make_video(cv::PixelBufferRef image, Time presentation) {
  std::shared_ptr<SampleBuffer> s(new SampleBuffer());
  s->image_ = std::move(image);
  s->format_ = FormatDescription{kMediaTypeVideo, std::nullopt};
  s->frames_ = 1;
  s->presentation_ = presentation;
  return s;
}

// Carries a time but no image, format or audio, so both audio accessors report nothing.
std::shared_ptr<const SampleBuffer> SampleBuffer::make_status_only(Time presentation) {
  std::shared_ptr<SampleBuffer> s(new SampleBuffer());
  s->presentation_ = presentation;
  return s;
}

std::shared_ptr<const SampleBuffer> SampleBuffer::make_audio(std::optional<ca::StreamDescription> format,
                                                            std::vector<AudioData> buffers, std::uint32_t frames,
                                                            Time presentation) {
  std::shared_ptr<SampleBuffer> s(new SampleBuffer());
  // A missing format leaves the sample without a description, though its audio buffers can still
  // be listed.
  if (format) s->format_ = FormatDescription{kMediaTypeAudio, *format};
  s->audio_ = std::move(buffers);
  s->has_audio_ = true;
  s->frames_ = frames;
  s->presentation_ = presentation;
  return s;
}

const ca::StreamDescription* SampleBuffer::audio_stream_description() const {
  return format_ && format_->audio ? &*format_->audio : nullptr;
}

std::optional<ca::BufferList> SampleBuffer::audio_buffer_list() const {
  // Separates a sample that has no audio from an audio sample with zero buffers, which gives an
  // empty list.
  if (!has_audio_) return std::nullopt;
  ca::BufferList list;
  for (const AudioData& d : audio_) {
    // The pointers borrow the sample's own bytes, so the list is valid only while the sample
    // lives, and its readers must not write through them.
    list.buffers.push_back(ca::Buffer{d.channels, std::uint32_t(d.bytes.size()),
                                      d.bytes.empty() ? nullptr : const_cast<std::uint8_t*>(d.bytes.data())});
  }
  return list;
}

}  // namespace standin::cm
