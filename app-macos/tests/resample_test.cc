#include "mac/audio/resample.h"

#include <gtest/gtest.h>

namespace {

using audio::stereo::Converter;
using audio::stereo::MicConverter;
using audio::stereo::Resampler;
using audio::stereo::Supply;

/// What the fake converters saw.
struct Log {
  std::vector<double> created;          // rates asked for
  std::vector<std::uint32_t> requested;  // frames asked of each fill
  std::vector<int> pulls;               // input requests per fill, the refused one included
  int disposed = 0;
};

/// Pulls until refused, then "produces" one frame per input frame times `ratio` (each frame (f, -f) for the
/// f-th frame it ever produced), at most what was asked.
class FakeConverter : public Converter {
 public:
  FakeConverter(Log& log, double ratio) : log_(log), ratio_(ratio) {}
  ~FakeConverter() override { ++log_.disposed; }
  std::int32_t fill(const Supply& supply, std::uint32_t* frames, float* out) override {
    log_.requested.push_back(*frames);
    std::uint32_t in = 0;
    int pulls = 0;
    for (;;) {
      std::uint32_t n = 0;
      const float* data = nullptr;
      ++pulls;
      if (supply(&n, &data) != 0) break;
      in += n;
    }
    log_.pulls.push_back(pulls);
    const auto made = std::min(*frames, static_cast<std::uint32_t>(in * ratio_));
    for (std::uint32_t i = 0; i < made; ++i, ++produced_) {
      out[2 * i] = static_cast<float>(produced_);
      out[2 * i + 1] = -static_cast<float>(produced_);
    }
    *frames = made;
    return 1;
  }

 private:
  Log& log_;
  double ratio_;
  std::uint32_t produced_ = 0;
};

audio::stereo::ConverterFactory factory(Log& log, bool fail = false) {
  return [&log, fail](double rate) -> std::unique_ptr<Converter> {
    log.created.push_back(rate);
    if (fail) return nullptr;
    return std::make_unique<FakeConverter>(log, 48000.0 / rate);
  };
}

std::vector<float> chunk(std::size_t frames) { return std::vector<float>(2 * frames, 0.1f); }

TEST(MicConverter, PassesThrough48kWithoutAConverter) {
  Log log;
  MicConverter mic(factory(log));
  const std::vector<float> in = {0.1f, 0.2f, 0.3f, 0.4f};
  EXPECT_EQ(mic.convert(in, 48000.0), in);
  EXPECT_EQ(mic.convert(in, 48000.9), in);  // the rate is truncated first
  EXPECT_TRUE(log.created.empty());
}

TEST(MicConverter, BuildsOneConverterPerRateAndRebuildsOnChange) {
  Log log;
  MicConverter mic(factory(log));
  EXPECT_EQ(mic.convert(chunk(441), 44100.0).size(), 2u * 480);
  EXPECT_EQ(mic.convert(chunk(441), 44100.4).size(), 2u * 480);  // same truncated rate: same converter
  EXPECT_EQ(log.created, (std::vector<double>{44100.0}));
  EXPECT_EQ(mic.convert(chunk(160), 16000.0).size(), 2u * 480);
  EXPECT_EQ(log.created, (std::vector<double>{44100.0, 16000.0}));
  EXPECT_EQ(log.disposed, 1);
  const std::vector<float> in = {0.5f, 0.5f};
  EXPECT_EQ(mic.convert(in, 48000.0), in);
}

TEST(MicConverter, FailedCreationDropsTheChunkAndTriesAgainNextTime) {
  Log log;
  MicConverter failing(factory(log, true));
  EXPECT_TRUE(failing.convert(chunk(441), 44100.0).empty());
  EXPECT_TRUE(failing.convert(chunk(441), 44100.0).empty());
  EXPECT_EQ(log.created.size(), 2u);
}

TEST(Resampler, HandsOverTheChunkOnceAndKeepsWhatWasProduced) {
  Log log;
  Resampler r(std::make_unique<FakeConverter>(log, 3.0), 3.0);  // 16000 Hz
  const auto first = r.process(chunk(160));
  // 160 x 3 + 64 frames of room; one pull with data, one refused.
  EXPECT_EQ(log.requested, (std::vector<std::uint32_t>{480 + 64}));
  EXPECT_EQ(log.pulls, (std::vector<int>{2}));
  ASSERT_EQ(first.size(), 2u * 480);
  const auto second = r.process(chunk(160));
  ASSERT_EQ(second.size(), 2u * 480);
  EXPECT_EQ(second[0], 480.0f);  // the converter's state carries over between chunks
  EXPECT_EQ(second[1], -480.0f);
}

TEST(Supply, GivesTheWholeChunkOnceThenNoMoreData) {
  const std::vector<float> c = chunk(10);
  bool given = false;
  std::uint32_t frames = 0;
  const float* data = nullptr;
  EXPECT_EQ(audio::stereo::supply(c, given, &frames, &data), 0);
  EXPECT_EQ(frames, 10u);
  EXPECT_EQ(data, c.data());
  EXPECT_EQ(audio::stereo::supply(c, given, &frames, &data), 1);
  EXPECT_EQ(frames, 0u);
}

}  // namespace
