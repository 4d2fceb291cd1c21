// A streaming windowed-sinc sample-rate converter behind the pull-callback protocol.
#include "standin/at.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace standin::at {

// Keeps interleaved input frames in buffer_ and a fractional read position pos_, counted in frames
// from the buffer's start. fill() pulls input until can_produce() allows an output frame,
// produce() computes it and advances by step_, and trim() discards used input. This state survives
// between fills, so chunk boundaries leave no seam in the signal.
class Converter {
 public:
  // Going from 48000 to 16000 Hz gives a step of 3 and a cutoff of about 0.323, which removes what
  // the lower rate cannot carry. Going up, the cutoff stays at 0.97.
  Converter(std::uint32_t channels, double in_rate, double out_rate)
      : channels_(channels),
        step_(in_rate / out_rate),
        cutoff_(std::min(1.0, out_rate / in_rate) * 0.97),
        buffer_(std::size_t(kHalf) * channels, 0.0f),  // silent history, so the first output sits on input 0
        pos_(kHalf) {}

  // On return, io_packets and the byte size of the first output buffer tell how much was written,
  // which may be less than asked when input ends or the callback fails. A packet is one frame
  // here.
  OSStatus fill(InputProc proc, void* user, std::uint32_t* io_packets, ca::BufferList* output) {
    if (!io_packets || !output || output->buffers.empty() || !output->buffers[0].data) return kConverterErrBadArgument;
    const std::size_t frame_bytes = std::size_t(channels_) * 4;
    // A stereo frame takes 8 bytes, so a 4096-byte buffer has room for 512 frames.
    const std::uint32_t room = std::uint32_t(output->buffers[0].data_byte_size / frame_bytes);
    const std::uint32_t want = std::min(*io_packets, room);
    auto* out = static_cast<float*>(output->buffers[0].data);
    std::uint32_t produced = 0;
    OSStatus stopped = 0;
    while (produced < want) {
      if (can_produce()) {
        produce(out + std::size_t(produced) * channels_);
        ++produced;
        continue;
      }
      // Checked only once no output can be made, so input already buffered is used before an error
      // or the end stops the loop.
      if (ended_ || stopped != 0) break;
      // Ask for about what the rest of the output needs, plus the kernel's look-ahead.
      std::uint32_t n = std::uint32_t(std::ceil((want - produced) * step_)) + kHalf;
      // With 160 frames still wanted at a step of 3, n is 480 + 16 = 496 here.
      ca::BufferList in;
      in.buffers.push_back(ca::Buffer{channels_, 0, nullptr});
      const OSStatus status = proc ? proc(this, &n, &in, nullptr, user) : kConverterErrBadArgument;
      // The callback overwrites n with what it gave; limiting it by the buffer's byte size keeps
      // the copy below inside that buffer.
      const std::size_t given = in.buffers.empty() || !in.buffers[0].data
                                    ? 0
                                    : std::min<std::size_t>(n, in.buffers[0].data_byte_size / frame_bytes);
      const auto* src = given ? static_cast<const float*>(in.buffers[0].data) : nullptr;
      if (src) buffer_.insert(buffer_.end(), src, src + given * channels_);
      // Data delivered along with an error has been kept and can still produce output. The error
      // lasts for this call only, so the next fill asks the callback again, whereas ended_ is
      // permanent.
      if (status != 0) {
        stopped = status;
      } else if (given == 0) {
        // End of input: pad with silence so the last frames leave the kernel.
        ended_ = true;
        buffer_.insert(buffer_.end(), std::size_t(kHalf) * channels_, 0.0f);
        // Leaves the padding out of the end: 16 frames of history, 100 of input and 16 of padding
        // make 132, so output stops at position 116.
        end_frames_ = frames() - kHalf;
      }
    }
    trim();
    output->buffers[0].data_byte_size = std::uint32_t(produced * frame_bytes);
    *io_packets = produced;
    return stopped;
  }

 private:
  static constexpr int kHalf = 16;  // taps on each side of the output position

  std::size_t frames() const { return buffer_.size() / channels_; }

  // The kernel reads from 15 frames before the floor of pos_ to 16 after it, and the last of these
  // must exist: position 16 needs 33 frames.
  bool can_produce() const {
    if (ended_ && pos_ >= double(end_frames_)) return false;
    return std::floor(pos_) + kHalf < double(frames());
  }

  void produce(float* out) {
    const auto base = std::ptrdiff_t(std::floor(pos_));
    double weights[2 * kHalf];
    double total = 0;
    for (int k = 0; k < 2 * kHalf; ++k) {
      // Distance from the output position to this tap, running from just under +16 down to -16.
      const double x = pos_ - double(base - kHalf + 1 + k);
      const double arg = std::numbers::pi * cutoff_ * x;
      // Takes the limit at zero, where the quotient would be 0/0.
      const double sinc = std::abs(x) < 1e-9 ? 1.0 : std::sin(arg) / arg;
      const double w = x / kHalf;
      // A Blackman window tapers the sinc to zero at the kernel's edges, which reduces ringing
      // from cutting it off.
      const double window = std::abs(w) >= 1 ? 0 : 0.42 + 0.5 * std::cos(std::numbers::pi * w) + 0.08 * std::cos(2 * std::numbers::pi * w);
      weights[k] = sinc * window;
      total += weights[k];
    }
    for (std::uint32_t c = 0; c < channels_; ++c) {
      double acc = 0;
      for (int k = 0; k < 2 * kHalf; ++k) acc += weights[k] * buffer_[std::size_t(base - kHalf + 1 + k) * channels_ + c];
      out[c] = float(total != 0 ? acc / total : acc);  // unity gain at DC
    }
    pos_ += step_;
  }

  // Drops input no later output can reach, keeping the kernel's history.
  void trim() {
    // The first frame the next output will read. With 60 frames buffered, position 40.5 drops 25
    // frames and becomes 15.5, whose first tap is frame 0.
    const auto keep_from = std::ptrdiff_t(std::floor(pos_)) - kHalf + 1;
    if (keep_from <= 0) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + std::min<std::ptrdiff_t>(keep_from * std::ptrdiff_t(channels_), std::ptrdiff_t(buffer_.size())));
    pos_ -= double(keep_from);
    if (ended_) end_frames_ -= std::size_t(keep_from);
  }

  std::uint32_t channels_;
  double step_;    // input frames per output frame
  double cutoff_;  // low-pass corner relative to the input's Nyquist
  std::vector<float> buffer_;
  double pos_;
  bool ended_ = false;
  std::size_t end_frames_ = 0;
};

namespace {

// Accepts only packed, interleaved, native-endian 32-bit float, because fill() assumes 4 bytes per
// channel and one frame per packet. A NaN rate fails the comparison with zero; infinity needs the
// separate test.
bool supported(const ca::StreamDescription& d) {
  return d.format_id == ca::kFormatLinearPCM && (d.format_flags & ca::kFormatFlagIsFloat) &&
         !(d.format_flags & (ca::kFormatFlagIsNonInterleaved | ca::kFormatFlagIsBigEndian)) &&
         d.bits_per_channel == 32 && d.channels_per_frame > 0 && d.frames_per_packet == 1 &&
         d.bytes_per_frame == 4 * d.channels_per_frame && d.bytes_per_packet == d.bytes_per_frame &&
         d.sample_rate > 0 && std::isfinite(d.sample_rate);
}

}  // namespace

// Channel counts must match, since channels are filtered separately and not mixed. On success the
// caller owns the converter and ends it with converter_dispose.
OSStatus converter_new(const ca::StreamDescription& source, const ca::StreamDescription& destination,
                       ConverterRef* out_converter) {
  if (!out_converter) return kConverterErrBadArgument;
  *out_converter = nullptr;
  if (!supported(source) || !supported(destination) || source.channels_per_frame != destination.channels_per_frame)
    return kConverterErrFormatNotSupported;
  *out_converter = new Converter(source.channels_per_frame, source.sample_rate, destination.sample_rate);
  return 0;
}

OSStatus fill_complex_buffer(ConverterRef converter, InputProc proc, void* user_data, std::uint32_t* io_output_packets,
                             ca::BufferList* output, void*) {
  if (!converter) return kConverterErrBadArgument;
  return converter->fill(proc, user_data, io_output_packets, output);
}

OSStatus converter_dispose(ConverterRef converter) {
  delete converter;
  return 0;
}

}  // namespace standin::at
