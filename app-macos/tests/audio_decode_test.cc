// Decoding delivered audio sample buffers into stereo chunks.
#include <gtest/gtest.h>

#include <cstring>

#include "mac/audio/sck.h"

namespace {

namespace ca = standin::ca;
namespace cm = standin::cm;

// Builds sample buffers by hand and checks the stereo floats that `decode` makes of them. A format
// description and raw buffers go in; a chunk of left and right pairs with its rate comes out, or
// nothing when the sample can't be read as float audio. Interleaved sound sits in one buffer,
// planar sound in one buffer per channel, and the table covers both layouts with their short,
// empty and missing buffers.
constexpr std::uint32_t kFloat = ca::kFormatFlagIsFloat | ca::kFormatFlagIsPacked;
constexpr std::uint32_t kPlanar = kFloat | ca::kFormatFlagIsNonInterleaved;

ca::StreamDescription format(std::uint32_t flags, std::uint32_t channels, double rate = 48000) {
  ca::StreamDescription d;
  d.sample_rate = rate;
  d.format_id = ca::kFormatLinearPCM;
  d.format_flags = flags;
  d.channels_per_frame = channels;
  d.bits_per_channel = 32;
  return d;
}

// Packs floats as raw bytes, four to a value. `channels` is the number interleaved in this buffer,
// so it stays 1 for planar data.
cm::AudioData floats(std::vector<float> v, std::uint32_t channels = 1) {
  cm::AudioData d{channels, std::vector<std::uint8_t>(v.size() * 4)};
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!v.empty()) std::memcpy(d.bytes.data(), v.data(), d.bytes.size());
  return d;
}

struct DecodeCase {
  const char* name;
  std::optional<ca::StreamDescription> format;
  std::vector<cm::AudioData> buffers;
  // No value and an empty vector differ: a planar buffer without data still gives a chunk, with no
  // samples in it.
  std::optional<std::vector<float>> stereo;  // none: no chunk
};

TEST(AudioDecode, FormatsTable) {
  // Even channels are averaged to the left and odd ones to the right: 1, 3, 5 give 3 and 2, 4, 6
  // give 4. Where the planar format claims six channels but has three buffers, the buffers count:
  // left is (1 + 5) / 2 = 3 and right is 3.
  const std::vector<DecodeCase> cases = {
      {"six interleaved channels average evens and odds", format(kFloat, 6),
       {floats({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 6)}, std::vector<float>{3, 4, 9, 10}},
      {"interleaved stereo kept", format(kFloat, 2), {floats({0.1f, 0.2f, 0.3f, 0.4f}, 2)},
       std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}},
      {"interleaved mono duplicated", format(kFloat, 1), {floats({0.5f, -0.5f})},
       std::vector<float>{0.5f, 0.5f, -0.5f, -0.5f}},
      {"interleaved partial frame truncated", format(kFloat, 2), {floats({1, 2, 3}, 2)}, std::vector<float>{1, 2}},
      {"planar uses the shortest buffer", format(kPlanar, 2), {floats({1, 2, 3}), floats({4, 5})},
       std::vector<float>{1, 4, 2, 5}},
      {"planar channel count is the buffer count", format(kPlanar, 6), {floats({1, 2}), floats({3, 4}), floats({5, 6})},
       std::vector<float>{3, 3, 4, 4}},
      {"planar buffer without data counts as empty", format(kPlanar, 2), {floats({1, 2}), cm::AudioData{1, {}}},
       std::vector<float>{}},
      {"16-bit integer is not converted", format(ca::kFormatFlagIsSignedInteger | ca::kFormatFlagIsPacked, 2),
       {floats({1, 2}, 2)}, std::nullopt},
      {"no format description", std::nullopt, {floats({1, 2}, 2)}, std::nullopt},
      {"no channels", format(kFloat, 0), {floats({1, 2}, 2)}, std::nullopt},
      {"planar without buffers", format(kPlanar, 2), {}, std::nullopt},
      {"interleaved without buffers", format(kFloat, 2), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sample = cm::SampleBuffer::make_audio(c.format, c.buffers, 0, cm::make_time(0, 48000));
    const auto chunk = audio::sck::decode(*sample);
    // Fatal, because the lines below dereference both values.
    ASSERT_EQ(chunk.has_value(), c.stereo.has_value());
    if (!chunk) continue;
    EXPECT_EQ(chunk->rate, 48000);
    EXPECT_EQ(chunk->samples, *c.stereo);
  }
}

TEST(AudioDecode, KeepsTheFormatsRateAndRefusesVideo) {
  // Decoding does not resample; the rate travels with the chunk for a later conversion.
  const auto audio = cm::SampleBuffer::make_audio(format(kFloat, 2, 44100), {floats({1, 2}, 2)}, 1, {});
  EXPECT_EQ(audio::sck::decode(*audio)->rate, 44100);
  EXPECT_FALSE(audio::sck::decode(*cm::SampleBuffer::make_status_only({})));
}

}  // namespace
