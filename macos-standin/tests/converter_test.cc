// The sample-rate converter: frame counts, the callback protocol and signal fidelity.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "standin/at.h"

namespace standin {
namespace {

// Describes interleaved packed floats. One frame is one packet, so the bytes per packet and per
// frame are both 4 * channels, which is 8 for stereo.
ca::StreamDescription stereo_float(double rate, std::uint32_t channels = 2) {
  return ca::StreamDescription{rate, ca::kFormatLinearPCM, ca::kFormatFlagIsFloat | ca::kFormatFlagIsPacked,
                               4 * channels, 1, 4 * channels, channels, 32};
}

/// Hands one chunk over at most `per_call` frames at a time, then says "no more data now" (status 1).
struct Feed {
  // Borrowed interleaved stereo samples. The supplied buffers point into this vector, so it must
  // outlive the conversion call.
  const std::vector<float>* chunk = nullptr;
  std::size_t offset = 0;  // in frames
  // 0 means no limit of its own: a call then hands over all that is left, still capped by what the
  // converter asks for.
  std::uint32_t per_call = 0;
  int calls = 0;

  static OSStatus supply(at::ConverterRef, std::uint32_t* packets, ca::BufferList* data, void**, void* user) {
    auto* f = static_cast<Feed*>(user);
    ++f->calls;
    const std::size_t left = f->chunk->size() / 2 - f->offset;
    // No packets together with a nonzero status means a pause, so the converter keeps its
    // held-back frames for the next chunk. No packets with status 0 would mean the end of the
    // input.
    if (left == 0) {
      *packets = 0;
      return 1;
    }
    // With 1024 frames and a `per_call` of 100, a converter that asks for at least 100 each time
    // gets ten pieces of 100, then one of 24.
    const std::size_t n = std::min<std::size_t>({left, *packets, f->per_call ? f->per_call : left});
    // Nothing is copied here. The cast is needed because the buffer's pointer is not const. The
    // size is n * 8, two 4-byte samples a frame.
    data->buffers[0] = ca::Buffer{2, std::uint32_t(n * 8), const_cast<float*>(f->chunk->data() + f->offset * 2)};
    *packets = std::uint32_t(n);
    f->offset += n;
    return 0;
  }
};

// Runs one stereo chunk through `c` in a single fill call. The feed is new for each chunk but the
// converter is not, so its state carries over from one chunk to the next.
std::vector<float> convert(at::ConverterRef c, const std::vector<float>& chunk, double ratio, std::uint32_t per_call,
                           OSStatus* status = nullptr) {
  Feed feed{&chunk, 0, per_call, 0};
  // The output must not fill up before the input runs out, or the callback would not get to return
  // its status 1. For 1024 frames at 48000 / 44100 this gives 1115 + 64 = 1179 frames.
  const auto room = std::uint32_t(std::ceil(chunk.size() / 2 * ratio)) + 64;
  std::vector<float> out(std::size_t(room) * 2);
  ca::BufferList list{{ca::Buffer{2, room * 8, out.data()}}};
  std::uint32_t frames = room;
  const OSStatus st = at::fill_complex_buffer(c, &Feed::supply, &feed, &frames, &list, nullptr);
  if (status) *status = st;
  // `frames` went in as the room and came back as the number produced, so the unused tail is cut
  // off here.
  out.resize(std::size_t(frames) * 2);
  return out;
}

// `from` is the absolute index of the first frame, so consecutive chunks continue the sine without
// a phase jump. The right channel is the left one negated, which makes swapped or mixed channels
// visible.
std::vector<float> tone(std::size_t frames, std::size_t from, double hz, double rate) {
  std::vector<float> v;
  for (std::size_t i = from; i < from + frames; ++i) {
    const float s = float(0.5 * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
    v.push_back(s);
    v.push_back(-s);
  }
  return v;
}

TEST(Converter, OutputFrameCountsFollowTheRateRatio) {
  // Covers upsampling, downsampling and equal rates, with whole chunks and with small callback
  // pieces. A `per_call` of 7 does not divide 960, so the last piece of a chunk is short.
  struct Case {
    double in_rate;
    std::size_t chunk;
    std::uint32_t per_call;
  } cases[] = {{44100, 441, 0}, {44100, 1024, 100}, {16000, 160, 0}, {96000, 960, 7}, {48000, 480, 0}};
  for (const auto& c : cases) {
    at::ConverterRef conv = nullptr;
    ASSERT_EQ(at::converter_new(stereo_float(c.in_rate), stereo_float(48000), &conv), 0);
    const double ratio = 48000 / c.in_rate;
    std::size_t in = 0, out = 0;
    for (int k = 0; k < 100; ++k) {
      OSStatus st = 0;
      out += convert(conv, tone(c.chunk, in, 1000, c.in_rate), ratio, c.per_call, &st).size() / 2;
      EXPECT_EQ(st, 1) << "the callback's 'no data now' status comes back";
      in += c.chunk;
    }
    // For 44100 Hz, 100 chunks of 441 frames are 44100 frames in and 48000 expected out, with a
    // tolerance of about 19. For 96000 Hz the ratio is 0.5 and the tolerance is 10.
    const double expected = double(in) * ratio;
    EXPECT_NEAR(double(out), expected, 16 * ratio + 2) << c.in_rate;  // the kernel holds back its look-ahead
    EXPECT_EQ(at::converter_dispose(conv), 0);
  }
}

TEST(Converter, KeepsTheToneAcrossChunkBoundaries) {
  at::ConverterRef conv = nullptr;
  ASSERT_EQ(at::converter_new(stereo_float(44100), stereo_float(48000), &conv), 0);
  std::vector<float> out;
  for (std::size_t k = 0; k < 40; ++k) {
    // Each part starts at frame k * 441 of the same tone, so a break at a chunk boundary can only
    // come from the conversion.
    auto part = convert(conv, tone(441, k * 441, 1000, 44100), 48000.0 / 44100, 0);
    out.insert(out.end(), part.begin(), part.end());
  }
  at::converter_dispose(conv);
  // After the start-up, each output frame matches the ideal tone at 48 kHz (delayed by nothing).
  double worst = 0;
  // Output frame f is compared with the ideal tone at the same index. A constant delay or a frame
  // lost at a boundary would therefore show up as a large error.
  for (std::size_t f = 200; f < out.size() / 2; ++f) {
    const double ideal = 0.5 * std::sin(2 * std::numbers::pi * 1000 * double(f) / 48000);
    worst = std::max(worst, std::abs(out[2 * f] - ideal));
    EXPECT_FLOAT_EQ(out[2 * f + 1], -out[2 * f]);
  }
  EXPECT_LT(worst, 0.01);
}

TEST(Converter, EndOfInputFlushesTheHeldBackFrames) {
  at::ConverterRef conv = nullptr;
  ASSERT_EQ(at::converter_new(stereo_float(24000), stereo_float(48000), &conv), 0);
  auto chunk = tone(100, 0, 500, 24000);
  struct Once {
    std::vector<float>* chunk;
    bool given = false;
    static OSStatus supply(at::ConverterRef, std::uint32_t* packets, ca::BufferList* data, void**, void* user) {
      auto* o = static_cast<Once*>(user);
      // The second call answers with no packets and status 0. Unlike the status 1 of `Feed`, this
      // lets the converter give out the frames it holds back.
      if (o->given) {
        *packets = 0;
        return 0;  // the end of the input
      }
      o->given = true;
      *packets = 100;
      data->buffers[0] = ca::Buffer{2, 800, o->chunk->data()};
      return 0;
    }
  } once{&chunk};
  // Room for 400 frames is twice what 100 input frames make at a ratio of 2, so the end of the
  // input stops the call and not a full buffer.
  std::vector<float> out(2 * 400);
  ca::BufferList list{{ca::Buffer{2, 400 * 8, out.data()}}};
  std::uint32_t frames = 400;
  EXPECT_EQ(at::fill_complex_buffer(conv, &Once::supply, &once, &frames, &list, nullptr), 0);
  EXPECT_EQ(frames, 200u);
  EXPECT_EQ(list.buffers[0].data_byte_size, 200u * 8);
  // The count is both input and output, so it must be set again. The converter has nothing left to
  // flush, and the result is 0 frames with status 0.
  frames = 400;
  EXPECT_EQ(at::fill_complex_buffer(conv, &Once::supply, &once, &frames, &list, nullptr), 0);
  EXPECT_EQ(frames, 0u);
  at::converter_dispose(conv);
}

TEST(Converter, RefusesFormatsItCannotConvert) {
  // Starts as null so that the check after the first refusal can show that no converter was handed
  // out.
  at::ConverterRef conv = nullptr;
  auto int16 = stereo_float(44100);
  int16.format_flags = ca::kFormatFlagIsSignedInteger | ca::kFormatFlagIsPacked;
  int16.bits_per_channel = 16;
  EXPECT_EQ(at::converter_new(int16, stereo_float(48000), &conv), at::kConverterErrFormatNotSupported);
  EXPECT_EQ(conv, nullptr);
  EXPECT_EQ(at::converter_new(stereo_float(44100, 1), stereo_float(48000), &conv), at::kConverterErrFormatNotSupported);
  EXPECT_EQ(at::converter_new(stereo_float(0), stereo_float(48000), &conv), at::kConverterErrFormatNotSupported);
}

}  // namespace
}  // namespace standin
