// The sound side of the layer: captured tones and filters, the microphone, Core Audio reads, authorisation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

#include "standin/av.h"
#include "standin/ca.h"
#include "standin/cf.h"
#include "support.h"

namespace standin {
namespace {

using namespace standin::testing;

/// Strength of one frequency in a signal (Goertzel), normalised so a tone of amplitude a gives about a.
double strength(const std::vector<float>& x, double hz, double rate) {
  const double w = 2 * std::numbers::pi * hz / rate;
  double s1 = 0, s2 = 0;
  for (float v : x) {
    // Runs the two-term recurrence over the whole signal; s1 and s2 end up holding all that is
    // needed for the magnitude at this one frequency.
    const double s = v + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // Rounding can push the squared magnitude slightly below zero, which would make the root NaN. An
  // empty signal divides zero by zero and gives NaN, so both "greater" and "less" expectations
  // fail on it instead of passing by accident.
  return 2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2)) / double(x.size());
}

/// Channel 0 of every chunk received, and the chunks' formats.
struct Ear {
  // Guards the vectors while a handler appends to them. The tests read them without it, after the
  // deliver call has returned.
  std::mutex m;
  std::vector<float> left;
  std::vector<ca::StreamDescription> formats;
  std::vector<std::size_t> buffer_counts;

  sck::OutputHandler output() {
    return [this](const cm::SampleBufferRef& s, sck::OutputType) {
      std::lock_guard lock(m);
      const auto* f = s->audio_stream_description();
      // A fatal assertion in here only leaves the handler, not the test; the chunk is then missing
      // from the later counts.
      ASSERT_NE(f, nullptr);
      formats.push_back(*f);
      auto list = s->audio_buffer_list();
      ASSERT_TRUE(list);
      buffer_counts.push_back(list->buffers.size());
      const auto& b = list->buffers[0];
      const auto* v = static_cast<const float*>(b.data);
      // A non-interleaved buffer holds one channel, so each float counts. Interleaved stereo
      // alternates channels, so a step of 2 picks floats 0, 2, 4 and so on, which are channel 0.
      const std::size_t step = (f->format_flags & ca::kFormatFlagIsNonInterleaved) ? 1 : f->channels_per_frame;
      for (std::size_t i = 0; i < b.data_byte_size / 4; i += step) left.push_back(v[i]);
    };
  }
};

// Two applications with one tone each, 300 Hz for process 501 and 700 Hz for 502, so measuring the
// two frequencies tells whose sound got through. Tests rely on the order: index 1 is the 700 Hz
// application.
machine::Scenario band() {
  auto s = manual_scenario();
  s.apps = {{"com.example.low", "Low", 501}, {"com.example.high", "High", 502}};
  s.sound = {{"com.example.low", 501, true, 300, {}, 0}, {"com.example.high", 502, true, 700, {}, 0}};
  return s;
}

// Setters return an error when refused, so EXPECT_FALSE means the value was accepted. The
// microphone is left alone unless asked for.
sck::StreamConfiguration audio_config(bool microphone) {
  sck::StreamConfiguration c;
  EXPECT_FALSE(c.set_width(2));
  EXPECT_FALSE(c.set_height(2));
  EXPECT_FALSE(c.set_captures_audio(true));
  EXPECT_FALSE(c.set_sample_rate(48000));
  EXPECT_FALSE(c.set_channel_count(2));
  EXPECT_FALSE(c.set_excludes_current_process_audio(true));
  if (microphone) {
    EXPECT_FALSE(c.set_captures_microphone(true));
  }
  return c;
}

// Listens first with the 700 Hz application excluded, then lifts the exclusion on the running
// stream and listens again.
TEST(SystemAudio, TheFilterRemovesAnExcludedApplicationsTone) {
  machine::load(band());
  auto content = testing::content().value();
  const auto& display = content.displays[0];
  auto stream =
      sck::Stream::create(sck::ContentFilter::display_excluding_applications(display, {content.applications[1]}, {}),
                          audio_config(false), nullptr)
          .value();
  Ear ear;
  ASSERT_FALSE(stream->add_output(sck::OutputType::audio, ear.output()));
  ASSERT_FALSE(start(*stream));
  // One audio output and ten rounds give ten samples.
  EXPECT_EQ(machine::deliver_audio_chunks(10), 10u);
  ASSERT_EQ(ear.formats.size(), 10u);
  EXPECT_EQ(ear.formats[0].sample_rate, 48000);
  EXPECT_EQ(ear.formats[0].channels_per_frame, 2u);
  EXPECT_TRUE(ear.formats[0].format_flags & ca::kFormatFlagIsFloat);
  EXPECT_TRUE(ear.formats[0].format_flags & ca::kFormatFlagIsNonInterleaved);
  // Two channels without interleaving come as two buffers of one channel each.
  EXPECT_EQ(ear.buffer_counts[0], 2u);
  // Ten chunks of 1024 frames, counting channel 0 only. At 48000 Hz that is exactly 64 periods of
  // the 300 Hz tone.
  ASSERT_EQ(ear.left.size(), 10240u);
  EXPECT_GT(strength(ear.left, 300, 48000), 0.08);
  EXPECT_LT(strength(ear.left, 700, 48000), 0.005);

  // Samples from before the update would dilute the 700 Hz tone in the next measurement.
  ear.left.clear();
  // Waits for the update's answer, so the next chunks are made under the new filter.
  ASSERT_FALSE(wait_for<MaybeError>([&](auto done) {
    stream->update_content_filter(sck::ContentFilter::display_excluding_applications(display, {}, {}), done);
  }));
  machine::deliver_audio_chunks(10);
  EXPECT_GT(strength(ear.left, 300, 48000), 0.08);
  EXPECT_GT(strength(ear.left, 700, 48000), 0.08);
}

TEST(SystemAudio, ChunksFollowTheScenarioWhileRunning) {
  auto s = band();
  s.interleaved_audio = true;
  // Uses the real process id, which is what lets the exclusion of the current process's audio
  // apply to this tone.
  s.sound.push_back({"me", ::getpid(), true, 1100, {}, 0});
  machine::load(s);
  auto content = testing::content().value();
  auto stream = sck::Stream::create(sck::ContentFilter::display_excluding_windows(content.displays[0], {}),
                                    audio_config(false), nullptr)
                    .value();
  Ear ear;
  ASSERT_FALSE(stream->add_output(sck::OutputType::audio, ear.output()));
  ASSERT_FALSE(start(*stream));
  // Edited after the start, so the silence has to reach a stream that is already running.
  machine::edit([](auto& sc) { sc.sound[1].playing = false; });
  machine::deliver_audio_chunks(10);
  // Interleaved stereo shares one buffer, where the other format gives two.
  EXPECT_EQ(ear.buffer_counts[0], 1u);
  EXPECT_GT(strength(ear.left, 300, 48000), 0.08);
  EXPECT_LT(strength(ear.left, 700, 48000), 0.005);
  EXPECT_LT(strength(ear.left, 1100, 48000), 0.005) << "this process's own sound is excluded";
}

TEST(Microphone, DeliversAtItsOwnRateAndNeedsADeviceAndPermission) {
  auto s = band();
  // Device 73 at 44100 Hz with one channel and a 440 Hz tone; rate and channel count differ from
  // the 48000 Hz stereo asked of the system sound.
  s.microphone = {73, 44100, 1, 440};
  machine::load(s);
  auto content = testing::content().value();
  auto filter = sck::ContentFilter::display_excluding_windows(content.displays[0], {});
  auto stream = sck::Stream::create(filter, audio_config(true), nullptr).value();
  Ear system, mic;
  ASSERT_FALSE(stream->add_output(sck::OutputType::audio, system.output()));
  ASSERT_FALSE(stream->add_output(sck::OutputType::microphone, mic.output()));
  ASSERT_FALSE(start(*stream));
  // Each of the five rounds feeds both outputs, so ten samples are counted.
  EXPECT_EQ(machine::deliver_audio_chunks(5), 10u);
  ASSERT_EQ(mic.formats.size(), 5u);
  EXPECT_EQ(mic.formats[0].sample_rate, 44100);
  EXPECT_EQ(mic.formats[0].channels_per_frame, 1u);
  // Measured at the microphone's own rate; using 48000 here would look for the tone at the wrong
  // frequency.
  EXPECT_GT(strength(mic.left, 440, 44100), 0.08);
  EXPECT_LT(strength(system.left, 440, 48000), 0.005);

  for (auto change : std::vector<std::function<void(machine::Scenario&)>>{
           [](auto& sc) { sc.microphone.device = 0; },
           [](auto& sc) { sc.permissions.microphone = machine::AuthStatus::denied; }}) {
    // Reloading undoes the previous change, so each start fails for one reason only: no device,
    // then no permission.
    machine::load(s);
    machine::edit(change);
    auto again = sck::Stream::create(filter, audio_config(true), nullptr).value();
    EXPECT_TRUE(start(*again));
  }
}

// The size passed in is the room in bytes. Check the status before trusting the returned number,
// since a failed read has no value to give.
std::uint32_t read_u32(ca::ObjectID object, std::uint32_t selector, OSStatus* status) {
  std::uint32_t v = 0, size = 4;
  *status = ca::object_get_property_data(object, {selector, ca::kPropertyScopeGlobal, ca::kPropertyElementMain}, &size, &v);
  return v;
}

// Keeps an empty string apart from an unreadable one: the first is returned as a value, while a
// failed call, a null string or a failed conversion gives nullopt.
std::optional<std::string> read_string(ca::ObjectID object, std::uint32_t selector) {
  cf::StringRef s = nullptr;
  std::uint32_t size = sizeof s;
  if (ca::object_get_property_data(object, {selector, ca::kPropertyScopeGlobal, 0}, &size, &s) != 0 || !s)
    return std::nullopt;
  // UTF-8 needs at most 3 bytes for each UTF-16 unit, so 4 for each and one for the terminator are
  // enough.
  std::vector<char> buf(std::size_t(4 * cf::string_get_length(s) + 1));
  const bool ok = cf::string_get_cstring(s, buf.data(), long(buf.size()), cf::kStringEncodingUTF8);
  // The property read hands over a reference, which is given back once the bytes are copied and on
  // both outcomes of the copy.
  cf::release(s);
  return ok ? std::optional<std::string>(buf.data()) : std::nullopt;
}

TEST(CoreAudio, ProcessPropertiesReadAsScripted) {
  auto s = band();
  s.sound[1].playing = false;
  // A third process with an empty bundle identifier, whose process id is scripted to be
  // unreadable.
  s.sound.push_back({"", 503, true, 0, {ca::kProcessPropertyPID}, 0});
  s.microphone.device = 81;
  machine::load(s);
  const ca::PropertyAddress list{ca::kHardwarePropertyProcessObjectList, ca::kPropertyScopeGlobal, 0};
  std::uint32_t size = 0;
  ASSERT_EQ(ca::object_get_property_data_size(ca::kObjectSystemObject, list, &size), 0);
  // Three object ids of 4 bytes each.
  ASSERT_EQ(size, 12u);
  std::vector<ca::ObjectID> ids(size / 4);
  ASSERT_EQ(ca::object_get_property_data(ca::kObjectSystemObject, list, &size, ids.data()), 0);

  OSStatus st = 0;
  EXPECT_EQ(read_u32(ids[0], ca::kProcessPropertyIsRunningOutput, &st), 1u);
  EXPECT_EQ(read_u32(ids[1], ca::kProcessPropertyIsRunningOutput, &st), 0u);
  EXPECT_EQ(read_u32(ids[0], ca::kProcessPropertyPID, &st), 501u);
  EXPECT_EQ(read_string(ids[1], ca::kProcessPropertyBundleID), "com.example.high");
  EXPECT_EQ(read_string(ids[2], ca::kProcessPropertyBundleID), "");
  // Only the status matters here, so the returned value is dropped.
  read_u32(ids[2], ca::kProcessPropertyPID, &st);
  EXPECT_NE(st, 0) << "a scripted unreadable property fails";
  read_u32(999, ca::kProcessPropertyPID, &st);
  EXPECT_EQ(st, ca::kHardwareBadObjectError);
  EXPECT_EQ(read_u32(ca::kObjectSystemObject, ca::kHardwarePropertyDefaultInputDevice, &st), 81u);
  EXPECT_EQ(st, 0);

  // Room for two entries gives two; a scripted fault fails the next list read.
  size = 8;
  EXPECT_EQ(ca::object_get_property_data(ca::kObjectSystemObject, list, &size, ids.data()), 0);
  EXPECT_EQ(size, 8u);
  // The single scripted failure is used up by the first read below, and the second succeeds.
  machine::edit([](auto& sc) { sc.faults.process_list_failures = 1; });
  size = 12;
  EXPECT_NE(ca::object_get_property_data(ca::kObjectSystemObject, list, &size, ids.data()), 0);
  EXPECT_EQ(ca::object_get_property_data(ca::kObjectSystemObject, list, &size, ids.data()), 0);
}

TEST(CoreFoundation, StringsCountUtf16UnitsAndRefuseSmallBuffers) {
  cf::StringRef s = cf::string_create_with_utf8("a\xC3\xA9\xF0\x9F\x8E\xB5");  // a, e-acute, a musical note
  ASSERT_NE(s, nullptr);
  // One unit for each of the first two characters and a surrogate pair for the last make 4, though
  // the text is 7 bytes of UTF-8. With the terminator it needs 8, so the 4-byte buffer is refused.
  EXPECT_EQ(cf::string_get_length(s), 4);
  char small[4];
  EXPECT_FALSE(cf::string_get_cstring(s, small, sizeof small, cf::kStringEncodingUTF8));
  char big[17];
  ASSERT_TRUE(cf::string_get_cstring(s, big, sizeof big, cf::kStringEncodingUTF8));
  EXPECT_STREQ(big, "a\xC3\xA9\xF0\x9F\x8E\xB5");
  cf::release(s);
  // A lead byte with nothing after it is not valid UTF-8, so no string is made and there is
  // nothing to release.
  EXPECT_EQ(cf::string_create_with_utf8("\xC3"), nullptr);
}

TEST(Authorization, AudioStatusAndRequestsFollowTheScenario) {
  auto s = manual_scenario();
  s.permissions.microphone = machine::AuthStatus::not_determined;
  machine::load(s);
  const auto audio = av::media_type_audio();
  ASSERT_TRUE(audio);
  // The numbers are the platform's own: 0 is not determined, 2 denied, 3 authorized.
  EXPECT_EQ(av::authorization_status(*audio), 0);
  EXPECT_TRUE(wait_for<bool>([&](auto done) { av::request_access(*audio, done); }));
  EXPECT_EQ(av::authorization_status(*audio), 3);

  s.permissions.microphone_answer = machine::MicAnswer::deny;
  // Loading again returns the status to undecided, so the next request gets the new answer and not
  // the permission granted above.
  machine::load(s);
  EXPECT_FALSE(wait_for<bool>([&](auto done) { av::request_access(*audio, done); }));
  EXPECT_EQ(av::authorization_status(*audio), 2);

  s.permissions.microphone_answer = machine::MicAnswer::never;
  machine::load(s);
  // When no answer comes, wait_for throws and so keeps the test from hanging.
  EXPECT_THROW(wait_for<bool>([&](auto done) { av::request_access(*audio, done); }), std::runtime_error);

  s.permissions.audio_media_type = false;
  machine::load(s);
  // The media type may be absent, so callers have to test it before dereferencing, as done above.
  EXPECT_FALSE(av::media_type_audio());
}

}  // namespace
}  // namespace standin
