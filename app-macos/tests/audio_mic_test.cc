// Microphone permission, the open-with-fallback rule, and rate conversion through the platform converter.
#include <gtest/gtest.h>

#include <cmath>

#include "mac/audio/converter.h"
#include "mac/audio/mic.h"
#include "standin/machine.h"

namespace {

namespace machine = standin::machine;
using machine::AuthStatus;
using machine::MicAnswer;

// Covers the microphone's way into the stream: asking for permission, opening with a fallback, and
// converting its sound to 48 kHz. The permission tests script the machine's answer and read its
// journal to see whether the user was asked, so this fixture restores the default machine
// afterwards. The fallback and converter tests need no fixture, as they pass in their own open
// function or converter factory and observe the calls made to it.
class AudioMic : public ::testing::Test {
 protected:
  void TearDown() override { machine::load(machine::default_scenario()); }
};

TEST_F(AudioMic, PermissionTable) {
  struct Case {
    const char* name;
    bool media_type;
    AuthStatus status;
    MicAnswer answer;
    bool permitted;
    bool asks;
  };
  // The scripted answer contradicts the stored status where nobody should be asked, so a wrong
  // request would change the result: authorised is paired with a refusal, denied with a grant.
  const std::vector<Case> cases = {
      {"authorised", true, AuthStatus::authorized, MicAnswer::deny, true, false},
      {"restricted", true, AuthStatus::restricted, MicAnswer::grant, false, false},
      {"denied", true, AuthStatus::denied, MicAnswer::grant, false, false},
      {"asked and granted", true, AuthStatus::not_determined, MicAnswer::grant, true, true},
      {"asked and refused", true, AuthStatus::not_determined, MicAnswer::deny, false, true},
      {"asked and never answered", true, AuthStatus::not_determined, MicAnswer::never, false, true},
      {"no audio media type", false, AuthStatus::authorized, MicAnswer::grant, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine::Scenario s = machine::default_scenario();
    s.permissions.audio_media_type = c.media_type;
    s.permissions.microphone = c.status;
    s.permissions.microphone_answer = c.answer;
    machine::load(s);
    // The journal must hold only what this case causes, or an earlier request would count as
    // asked.
    machine::clear_journal();
    // A short limit stands in for the user's two minutes, for the case that waits it out; an answer the stand-in
    // gives arrives on a thread of its own, which a busy machine may start late, so the others get a long limit
    // and end as soon as it comes.
    const auto limit = c.answer == MicAnswer::never ? std::chrono::milliseconds(50) : std::chrono::milliseconds(10000);
    EXPECT_EQ(audio::mic::permitted(limit), c.permitted);
    const auto journal = machine::journal();
    const bool asked = std::any_of(journal.begin(), journal.end(),
                                   [](const auto& r) { return r.what == "microphone_access_request"; });
    EXPECT_EQ(asked, c.asks);
  }
}

// The opened value tells which open succeeded: 1 with the microphone, 0 without.
TEST(AudioMicFallback, Table) {
  using R = util::Result<int>;
  struct Case {
    const char* name;
    bool microphone;
    bool with_mic_ok, without_mic_ok;
    std::optional<int> value;
    std::optional<std::string> warning;
    std::string error;
    std::vector<bool> calls;
  };
  // After a fallback the first error survives only in the warning, and when both opens fail the
  // second error is returned. With the microphone not wanted there is one call, so its error is
  // "first".
  const std::vector<Case> cases = {
      {"opens with the microphone", true, true, true, 1, std::nullopt, "", {true}},
      {"opens without it when not wanted", false, true, true, 0, std::nullopt, "", {false}},
      {"falls back", true, false, true, 0, "Microphone unavailable (first): the stream goes without it", "",
       {true, false}},
      {"fallback fails too", true, false, false, std::nullopt, std::nullopt, "second", {true, false}},
      {"not wanted and failing", false, true, false, std::nullopt, std::nullopt, "first", {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> calls;
    const auto opened = audio::mic::fallback<int>(c.microphone, [&](bool mic) -> R {
      calls.push_back(mic);
      const bool ok = mic ? c.with_mic_ok : c.without_mic_ok;
      // The call is already recorded, so a size of 1 means the first attempt.
      if (!ok) return util::err(calls.size() == 1 ? "first" : "second");
      return mic ? 1 : 0;
    });
    EXPECT_EQ(calls, c.calls);
    // Fatal, because the branch below reads the expected value, which is missing in the failing
    // cases.
    ASSERT_EQ(opened.ok(), c.value.has_value());
    if (opened) {
      EXPECT_EQ(opened->first, *c.value);
      EXPECT_EQ(opened->second, c.warning);
    } else {
      EXPECT_EQ(opened.error(), c.error);
    }
  }
}

// Interleaved stereo with the same sine in both channels. `offset` is the number of frames already
// produced, so that consecutive chunks continue the wave without a jump in phase.
std::vector<float> stereo_tone(std::size_t frames, double hz, double rate, std::size_t offset = 0) {
  std::vector<float> v;
  for (std::size_t f = 0; f < frames; ++f) {
    const float s = float(0.5 * std::sin(2 * M_PI * hz * double(offset + f) / rate));
    v.push_back(s);
    v.push_back(s);
  }
  return v;
}

TEST(AudioMicConverter, ResamplesTo48kThroughThePlatformConverter) {
  // One converter serves the whole stream, since it carries input over from one chunk to the next.
  audio::stereo::MicConverter mic(audio::stereo::new_converter);
  std::size_t frames_out = 0;
  constexpr std::size_t kChunk = 1024, kChunks = 50;
  for (std::size_t i = 0; i < kChunks; ++i) {
    // 1024 frames at 44.1 kHz should become about 1115 at 48 kHz. The total of about 55728 for 50
    // chunks has the same tolerance of 40 as one chunk, so a small loss in each chunk would add up
    // and fail.
    const auto out = mic.convert(stereo_tone(kChunk, 440, 44100, i * kChunk), 44100);
    ASSERT_EQ(out.size() % 2, 0u);
    // Each chunk comes out at the 48 kHz length, give or take the converter's look-ahead.
    EXPECT_NEAR(double(out.size() / 2), kChunk * 48000.0 / 44100.0, 40) << "chunk " << i;
    frames_out += out.size() / 2;
  }
  // Over the whole stream nothing is lost beyond the kernel's fixed delay.
  EXPECT_NEAR(double(frames_out), kChunks * kChunk * 48000.0 / 44100.0, 40);
}

TEST(AudioMicConverter, PassesThrough48kAndRebuildsOnRateChange) {
  int created = 0;
  // The factory counts its calls, which shows when the converter is built anew.
  audio::stereo::MicConverter mic([&](double rate) {
    ++created;
    return audio::stereo::new_converter(rate);
  });
  const auto same = stereo_tone(480, 440, 48000);
  // Sound already at 48 kHz comes back sample for sample, and no converter is built for it.
  EXPECT_EQ(mic.convert(same, 48000), same);
  EXPECT_EQ(created, 0);
  // Three chunks at one rate share a converter; rebuilding it for each would lose the input it
  // holds back.
  for (int i = 0; i < 3; ++i) mic.convert(stereo_tone(441, 440, 44100), 44100);
  EXPECT_EQ(created, 1);
  EXPECT_NEAR(double(mic.convert(stereo_tone(1600, 440, 16000), 16000).size() / 2), 4800, 60);  // the kernel holds back 16 input frames
  EXPECT_EQ(created, 2);
}

TEST(AudioMicConverter, PlatformRefusesUnusableRates) {
  // A rate of 0 yields null instead of a converter, so the pointer has to be checked before use.
  EXPECT_EQ(audio::stereo::new_converter(0), nullptr);
  EXPECT_NE(audio::stereo::new_converter(22050), nullptr);
}

}  // namespace
