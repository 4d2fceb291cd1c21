#include "mac/audio/mixer.h"

#include <gtest/gtest.h>

#include <numeric>

#include "mac/audio/stereo.h"

namespace {

using audio::mixer::Block;
using audio::mixer::kBlockSamples;
using audio::mixer::Mixer;
using audio::mixer::Queue;

std::vector<float> constant(std::size_t n, float v) { return std::vector<float>(n, v); }

std::size_t queued(Queue& q) {
  std::lock_guard lock(q.mutex);
  return q.samples.size();
}

bool silent(const Block& b) {
  return std::all_of(b.begin(), b.end(), [](float s) { return s == 0.0f; });
}

/// One mixer over `n` fresh queues.
struct MixerFixture {
  explicit MixerFixture(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) queues.push_back(std::make_shared<Queue>());
    mixer = std::make_unique<Mixer>(queues);
  }
  std::vector<std::shared_ptr<Queue>> queues;
  std::unique_ptr<Mixer> mixer;
};

TEST(Mixer, NoInputReadyGivesSilence) {
  MixerFixture f(2);
  EXPECT_TRUE(silent(f.mixer->next_block()));
}

TEST(Mixer, InputPrimesAt30MsAndPausesWhenShortOfABlock) {
  MixerFixture f(1);
  Queue& q = *f.queues[0];
  audio::mixer::push(q, constant(2000, 0.5f));
  EXPECT_TRUE(silent(f.mixer->next_block()));  // 2000 < 2880: not mixed, kept
  EXPECT_EQ(queued(q), 2000u);

  audio::mixer::push(q, constant(1000, 0.5f));  // 3000: primed
  for (std::size_t left : {2040u, 1080u, 120u}) {
    const Block b = f.mixer->next_block();
    EXPECT_EQ(b.front(), 0.5f);
    EXPECT_EQ(b.back(), 0.5f);
    EXPECT_EQ(queued(q), left);
  }
  EXPECT_TRUE(silent(f.mixer->next_block()));  // 120 < 960: unprimed, the samples stay
  EXPECT_EQ(queued(q), 120u);

  audio::mixer::push(q, constant(2000, 0.5f));  // 2120: above a block, but not primed again yet
  EXPECT_TRUE(silent(f.mixer->next_block()));
  audio::mixer::push(q, constant(760, 0.5f));  // 2880
  EXPECT_EQ(f.mixer->next_block().front(), 0.5f);
  EXPECT_EQ(queued(q), 2880u - kBlockSamples);
}

TEST(Mixer, TakesTheOldestSamplesInOrder) {
  MixerFixture f(1);
  std::vector<float> ramp(3000);
  std::iota(ramp.begin(), ramp.end(), 0.0f);
  for (float& s : ramp) s /= 4096.0f;
  audio::mixer::push(*f.queues[0], ramp);
  const Block first = f.mixer->next_block();
  const Block second = f.mixer->next_block();
  EXPECT_EQ(first[0], ramp[0]);
  EXPECT_EQ(first[959], ramp[959]);
  EXPECT_EQ(second[0], ramp[960]);
}

TEST(Mixer, QueueKeepsTheNewest9600Samples) {
  Queue q;
  std::vector<float> ramp(12000);
  std::iota(ramp.begin(), ramp.end(), 0.0f);
  audio::mixer::push(q, ramp);
  ASSERT_EQ(queued(q), audio::mixer::kQueueCap);
  EXPECT_EQ(q.samples.front(), 2400.0f);
  EXPECT_EQ(q.samples.back(), 11999.0f);
  audio::mixer::push(q, constant(100, -1.0f));
  EXPECT_EQ(queued(q), audio::mixer::kQueueCap);
  EXPECT_EQ(q.samples.front(), 2500.0f);
}

TEST(Mixer, SumsSourcesAndClampsToFullScale) {
  const struct {
    float a, b, expect;
  } cases[] = {{1.0f, 1.0f, 1.0f}, {-0.8f, -0.7f, -1.0f}, {0.25f, 0.5f, 0.75f}, {0.5f, -0.5f, 0.0f}};
  for (const auto& c : cases) {
    MixerFixture f(2);
    audio::mixer::push(*f.queues[0], constant(2880, c.a));
    audio::mixer::push(*f.queues[1], constant(2880, c.b));
    const Block b = f.mixer->next_block();
    EXPECT_FLOAT_EQ(b[0], c.expect) << c.a << " + " << c.b;
    EXPECT_FLOAT_EQ(b[959], c.expect);
  }
}

TEST(Mixer, OnlyTheReadySourceIsMixed) {
  MixerFixture f(2);
  audio::mixer::push(*f.queues[0], constant(2880, 0.25f));
  audio::mixer::push(*f.queues[1], constant(1000, 0.5f));
  EXPECT_EQ(f.mixer->next_block()[0], 0.25f);
  EXPECT_EQ(queued(*f.queues[1]), 1000u);
}

TEST(ToBytes, LittleEndianFloats) {
  const auto bytes = audio::mixer::to_bytes(std::vector<float>{1.0f, -2.0f});
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}));
  EXPECT_EQ(audio::mixer::to_bytes(Block{}).size(), 3840u);
}

TEST(ToStereo, FoldsAnyLayoutIntoLeftAndRight) {
  // Channel c of frame f holds f * 10 + c + 1.
  auto sample = [](std::size_t f, std::size_t c) { return static_cast<float>(f * 10 + c + 1); };
  const struct {
    std::size_t channels;
    std::vector<float> expect;  // two frames
  } cases[] = {
      {1, {1, 1, 11, 11}},
      {2, {1, 2, 11, 12}},
      {3, {2, 2, 12, 12}},          // left (c0 + c2) / 2, right c1
      {6, {3, 4, 13, 14}},          // left (1 + 3 + 5) / 3, right (2 + 4 + 6) / 3
  };
  for (const auto& c : cases) EXPECT_EQ(audio::stereo::to_stereo(2, c.channels, sample), c.expect) << c.channels;
}

}  // namespace
