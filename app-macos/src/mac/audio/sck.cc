/*
 * Opens one capture stream, connects its output handlers to per-source queues and leaves its
 * upkeep to a follower thread. Starting reads the content, computes the first excluded set, opens
 * the stream with it (again without the microphone if that fails) and then launches the thread.
 * Samples travel from a handler through decoding, and for the microphone through rate conversion,
 * into a queue. The stream and the stop flag are shared by the Audio owner and the follower, so
 * release sets the flag before it stops the capture.
 */
#include "mac/audio/sck.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <system_error>
#include <thread>

#include "mac/audio/converter.h"
#include "mac/audio/follower.h"
#include "mac/audio/mic.h"
#include "mac/audio/stereo.h"
#include "mac/capture/completion.h"

namespace audio::sck {

namespace ca = standin::ca;
namespace cm = standin::cm;

namespace {

constexpr std::int32_t kSampleRate = 48000;
constexpr std::int32_t kChannels = 2;

// The completion's error text, or none when it succeeded.
std::optional<std::string> failure(const std::optional<standin::MaybeError>& answer) {
  // Two layers: an empty outer value means the completion never arrived, an empty inner one means
  // success.
  if (!answer) return std::string(capture::kNoAnswer);
  if (*answer) return capture::video::err(**answer);
  return std::nullopt;
}

capture::video::Stop stop_message(const standin::Error& e) {
  // The user ending the share yields a Stop without a message, so it can be told apart from a real
  // error.
  if (e.domain == fw::kStreamErrorDomain && e.code == capture::video::kUserStoppedCode) return {};
  return {fmt::format("audio: {}", capture::video::err(e))};
}

standin::MaybeError configure(fw::StreamConfiguration& c, bool microphone) {
  // The setters run in this order and the first error ends the loop. The picture is kept to 2 by 2
  // at one frame per second because only audio outputs are attached.
  for (auto set : std::initializer_list<std::function<standin::MaybeError()>>{
           [&] { return c.set_width(2); },
           [&] { return c.set_height(2); },
           [&] { return c.set_minimum_frame_interval(cm::make_time(1, 1)); },
           [&] { return c.set_captures_audio(true); },
           [&] { return c.set_sample_rate(kSampleRate); },
           [&] { return c.set_channel_count(kChannels); },
           [&] { return c.set_excludes_current_process_audio(true); },
       }) {
    if (auto e = set()) return e;
  }
  if (microphone) return c.set_captures_microphone(true);
  return std::nullopt;
}

// Every buffer's bytes as floats; a buffer without data is empty.
std::vector<std::vector<float>> floats_of(const ca::BufferList& list) {
  std::vector<std::vector<float>> out;
  out.reserve(list.buffers.size());
  for (const auto& b : list.buffers) {
    // Counts whole floats only: 10 bytes give 2 samples and the last 2 bytes are ignored.
    std::vector<float> samples(b.data ? b.data_byte_size / sizeof(float) : 0);
    if (!samples.empty()) std::memcpy(samples.data(), b.data, samples.size() * sizeof(float));
    out.push_back(std::move(samples));
  }
  return out;
}

/// The microphone handler's converter, shared by the copies of the handler the framework keeps.
struct MicState {
  explicit MicState(stereo::ConverterFactory factory) : converter(std::move(factory)) {}
  // Held while converting, since a chunk can replace the resampler or advance its filter state.
  std::mutex mutex;
  stereo::MicConverter converter;
};

// Stops a started stream, bounded, ignoring how it went.
void stop_capture(fw::Stream& stream) {
  capture::wait_for_completion([&](fw::Completion done) { stream.stop_capture(std::move(done)); });
}

}  // namespace

Audio& Audio::operator=(Audio&& other) noexcept {
  if (this != &other) {
    // Ends the capture held so far; overwriting the pointers alone would leave its stop flag unset
    // and its follower running.
    release();
    stream_ = std::move(other.stream_);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

Audio::~Audio() { release(); }

void Audio::release() {
  // Both pointers are null after a move or an earlier release, so the steps are skipped then. With
  // the flag set first, the follower's loop ends at its next check.
  if (stop_) stop_->store(true);
  if (stream_) stop_capture(*stream_);
  stream_.reset();
  stop_.reset();
}

util::Result<fw::ShareableContent> content() { return capture::video::content(); }

exclusions::Running running(const fw::ShareableContent& content) {
  exclusions::Running out;
  out.reserve(content.applications.size());
  for (const auto& app : content.applications) out.emplace_back(app.bundle_identifier, app.process_id);
  return out;
}

util::Result<fw::ContentFilter> filter(const fw::Display& display, const fw::ShareableContent& content,
                                       const exclusions::ProcessSet& excluded) {
  // Selected by identifier and process id together, so a second instance with the same identifier
  // is excluded only if its own pair is in the set. A pair that has since quit matches nothing.
  std::vector<fw::RunningApplication> apps;
  for (const auto& app : content.applications)
    if (excluded.count({app.bundle_identifier, app.process_id})) apps.push_back(app);
  return fw::ContentFilter::display_excluding_applications(display, std::move(apps), {});
}

std::optional<Chunk> decode(const cm::SampleBuffer& sample) {
  const auto* format = sample.audio_stream_description();
  if (!sample.format_description() || !format) return std::nullopt;
  // The channel count divides the sample count below, so zero has to be rejected here.
  if (format->channels_per_frame == 0 || !(format->format_flags & ca::kFormatFlagIsFloat)) return std::nullopt;
  const auto list = sample.audio_buffer_list();
  if (!list) return std::nullopt;
  const auto buffers = floats_of(*list);
  if (buffers.empty()) return std::nullopt;

  if (format->format_flags & ca::kFormatFlagIsNonInterleaved) {
    // The shortest channel sets the length: buffers of 480 and 470 samples give 470 frames, so no
    // index runs past a buffer.
    std::size_t frames = buffers[0].size();
    for (const auto& b : buffers) frames = std::min(frames, b.size());
    return Chunk{format->sample_rate,
                 stereo::to_stereo(frames, buffers.size(), [&](std::size_t f, std::size_t c) { return buffers[c][f]; })};
  }
  const std::size_t channels = format->channels_per_frame;
  const auto& all = buffers[0];
  // Samples of one frame lie side by side: with 2 channels, frame 3 is at indexes 6 and 7. The
  // division drops an incomplete last frame, so 7 samples give 3 frames.
  return Chunk{format->sample_rate, stereo::to_stereo(all.size() / channels, channels, [&](std::size_t f, std::size_t c) {
                 return all[f * channels + c];
               })};
}

util::Result<Opened> open(const fw::Display& display, const fw::ShareableContent& content,
                          const exclusions::ProcessSet& excluded, bool microphone, capture::video::StopSender stop,
                          stereo::ConverterFactory converters) {
  fw::StreamConfiguration config;
  if (auto e = configure(config, microphone)) return util::err(capture::video::err(*e));
  auto f = filter(display, content, excluded);
  if (!f) return util::err(std::move(f).error());

  auto created = fw::Stream::create(std::move(f).value(), std::move(config),
                                    [stop = std::move(stop)](const standin::Error& e) { stop.send(stop_message(e)); });
  if (!created.ok()) return util::err(capture::video::err(created.error()));
  Opened opened{std::move(created.value()), {std::make_shared<mixer::Queue>()}};

  auto system = opened.queues[0];
  // The handler holds its own reference to the queue rather than to `opened`, which is returned to
  // the caller while the handler lives on.
  if (auto e = opened.stream->add_output(fw::OutputType::audio, [system](const cm::SampleBufferRef& s, fw::OutputType) {
        if (!s) return;
        if (auto chunk = decode(*s)) mixer::push(*system, chunk->samples);  // configured for 48 kHz
      }))
    return util::err(capture::video::err(*e));

  if (microphone) {
    auto queue = std::make_shared<mixer::Queue>();
    opened.queues.push_back(queue);
    // Kept behind a shared pointer so that copies of the handler use one converter and its filter
    // state carries on from chunk to chunk. An empty factory selects the platform's converter.
    auto state = std::make_shared<MicState>(converters ? std::move(converters) : stereo::ConverterFactory(stereo::new_converter));
    if (auto e = opened.stream->add_output(
            fw::OutputType::microphone, [queue, state](const cm::SampleBufferRef& s, fw::OutputType) {
              if (!s) return;
              auto chunk = decode(*s);
              if (!chunk) return;
              // Stays locked through the push, so chunks enter the queue in the order they were
              // converted. The queue's own mutex is taken inside this one; keep that order.
              std::lock_guard lock(state->mutex);
              mixer::push(*queue, state->converter.convert(chunk->samples, chunk->rate));
            }))
      return util::err(capture::video::err(*e));
  }

  // Capture starts only after every output is attached, so the error returns above have nothing to
  // stop.
  const auto started =
      capture::wait_for_completion([&](fw::Completion done) { opened.stream->start_capture(std::move(done)); });
  if (auto e = failure(started)) {
    stop_capture(*opened.stream);  // a start that answered late may have begun capturing
    return util::err(std::move(*e));
  }
  return opened;
}

util::Result<Started> start(ExclusionsReceiver exclusions, bool microphone, std::optional<std::string> initial_warning,
                            capture::video::StopSender stop, std::shared_ptr<util::ThreadClock> time,
                            stereo::ConverterFactory converters) {
  auto c = content();
  if (!c) return util::err(std::move(c).error());
  if (c->displays.empty()) return util::err("no display");
  const fw::Display display = c->displays.front();

  exclusions::Follower follower(*exclusions.borrow_and_update());
  // Asking the follower itself records this set as current, so its first pass leaves the filter
  // alone if the same processes are running. No value means nothing is excluded, as its set starts
  // empty.
  const exclusions::ProcessSet excluded = follower.next(running(*c)).value_or(exclusions::ProcessSet{});

  // `stop` and `converters` are copied into each attempt, because the second one without the
  // microphone needs them again.
  auto opened = mic::fallback<Opened>(microphone, [&](bool mic) {
    return open(display, *c, excluded, mic, stop, converters);
  });
  if (!opened) return util::err(std::move(opened).error());
  auto [stream_and_queues, mic_warning] = std::move(opened).value();

  exclusions::Warnings base;
  if (initial_warning) base.push_back(std::move(*initial_warning));
  if (mic_warning) base.push_back(std::move(*mic_warning));
  // Copied here because the follower also needs `base`, to put it at the head of each list it
  // publishes.
  auto [warnings_tx, warnings_rx] = runtime::watch<exclusions::Warnings>(base);
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  // The shared pointer has no owner and merely points at the process-wide clock, so dropping the
  // last copy does not delete it.
  if (!time) time = std::shared_ptr<util::ThreadClock>(std::shared_ptr<void>(), &util::steady_thread_clock());

  // Built before the thread starts, with copies of the stream and flag pointers, so the caller and
  // the follower share both.
  Started started{std::move(stream_and_queues.queues), stream_and_queues.stream, stop_flag, std::move(warnings_rx)};
  try {
    std::thread(exclusions::follow,
                exclusions::Follow{std::move(follower), display, std::move(base), std::move(warnings_tx),
                                   stream_and_queues.stream, stop_flag, std::move(exclusions), std::move(time)})
        .detach();
  } catch (const std::system_error& e) {
    // Without its follower the stream must not keep running unowned.
    Audio drop(started);
    return util::err(fmt::format("the exclusion follower could not start: {}", e.what()));
  }
  return started;
}

}  // namespace audio::sck
