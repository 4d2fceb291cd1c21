/*
 * Wraps an AudioToolbox converter handle behind the Converter interface. Each fill passes its
 * Supply through the platform call as the user pointer, and `pull` turns it back to fetch input on
 * demand. The Supply is therefore only borrowed for the duration of that call.
 */
#include "mac/audio/converter.h"

#include "standin/at.h"
#include "standin/ca.h"

namespace audio::stereo {

namespace at = standin::at;
namespace ca = standin::ca;

namespace {

constexpr std::uint32_t kChannels = 2;
constexpr std::uint32_t kFrameBytes = 4 * kChannels;

// Used for both input and output, so the two formats differ in rate alone.
ca::StreamDescription stereo_float(double rate) {
  ca::StreamDescription d;
  d.sample_rate = rate;
  d.format_id = ca::kFormatLinearPCM;
  d.format_flags = ca::kFormatFlagIsFloat | ca::kFormatFlagIsPacked;
  d.bytes_per_packet = kFrameBytes;
  d.frames_per_packet = 1;
  d.bytes_per_frame = kFrameBytes;
  d.channels_per_frame = kChannels;
  d.bits_per_channel = 32;
  return d;
}

// The converter's input callback: asks the fill's Supply for input and points the buffer list at it.
standin::OSStatus pull(at::ConverterRef, std::uint32_t* io_packets, ca::BufferList* io_data, void**, void* user) {
  const auto& input = *static_cast<const Supply*>(user);
  std::uint32_t frames = 0;
  const float* data = nullptr;
  const std::int32_t status = input(&frames, &data);
  // A failed supply or missing data is reported as zero frames with an empty buffer; the status is
  // still passed on.
  if (status != 0 || !data) frames = 0;
  *io_packets = frames;
  io_data->buffers.resize(1);
  // The converter only reads input; the platform's buffer type is not const.
  io_data->buffers[0] = ca::Buffer{kChannels, frames * kFrameBytes, frames ? const_cast<float*>(data) : nullptr};
  return status;
}

// Owns the handle; copying is disabled so that it is disposed of once.
class AudioToolboxConverter final : public Converter {
 public:
  explicit AudioToolboxConverter(at::ConverterRef ref) : ref_(ref) {}
  ~AudioToolboxConverter() override { at::converter_dispose(ref_); }
  AudioToolboxConverter(const AudioToolboxConverter&) = delete;
  AudioToolboxConverter& operator=(const AudioToolboxConverter&) = delete;

  std::int32_t fill(const Supply& supply, std::uint32_t* frames, float* out) override {
    ca::BufferList output;
    // The room is given in bytes: 480 frames make 3840.
    output.buffers.push_back(ca::Buffer{kChannels, *frames * kFrameBytes, out});
    // One packet is one frame here, so `frames` serves as the packet count: room on entry, frames
    // produced on return.
    return at::fill_complex_buffer(ref_, pull, const_cast<Supply*>(&supply), frames, &output, nullptr);
  }

 private:
  at::ConverterRef ref_;
};

}  // namespace

std::unique_ptr<Converter> new_converter(double rate) {
  at::ConverterRef ref = nullptr;
  if (at::converter_new(stereo_float(rate), stereo_float(48000), &ref) != 0 || !ref) return nullptr;
  return std::make_unique<AudioToolboxConverter>(ref);
}

}  // namespace audio::stereo
