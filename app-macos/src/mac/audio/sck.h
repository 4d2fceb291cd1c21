// System audio (and optionally the microphone) from one audio-only capture stream per streaming attempt, into
// the mixer's per-source queues. Every call here blocks while the capture framework answers; the streaming
// attempt runs them on the blocking pool.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mac/audio/exclusions.h"
#include "mac/audio/mixer.h"
#include "mac/audio/resample.h"
#include "mac/capture/video.h"
#include "core/runtime/watch.h"
#include "standin/cm.h"
#include "standin/sck.h"
#include "core/util/result.h"
#include "mac/util/thread_clock.h"

namespace audio::sck {

namespace fw = standin::sck;

using ExclusionsReceiver = runtime::WatchReceiver<exclusions::List>;
using WarningsReceiver = runtime::WatchReceiver<exclusions::Warnings>;

/// One decoded audio sample buffer: its rate and interleaved stereo samples. Passive value.
struct Chunk {
  double rate = 0;
  std::vector<float> samples;
};

/// An opened audio stream and its queues (system audio first, then the microphone when captured).
struct Opened {
  std::shared_ptr<fw::Stream> stream;
  std::vector<std::shared_ptr<mixer::Queue>> queues;
};

/// A started audio capture. The follower thread holds its own reference to `stream` and ends once `stop` is
/// set; `warnings` is kept current by it.
struct Started {
  std::vector<std::shared_ptr<mixer::Queue>> queues;
  std::shared_ptr<fw::Stream> stream;
  std::shared_ptr<std::atomic<bool>> stop;
  WarningsReceiver warnings;
};

/// What the streaming attempt keeps of a started capture. Dropping it sets the stop flag, stops the capture (a
/// failure to stop is ignored) and releases the stream; it does not wait for the follower thread. Move-only.
class Audio {
 public:
  Audio(std::shared_ptr<fw::Stream> stream, std::shared_ptr<std::atomic<bool>> stop)
      : stream_(std::move(stream)), stop_(std::move(stop)) {}
  explicit Audio(const Started& started) : Audio(started.stream, started.stop) {}
  Audio(Audio&&) noexcept = default;
  Audio& operator=(Audio&& other) noexcept;
  ~Audio();

 private:
  void release();
  std::shared_ptr<fw::Stream> stream_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

/// The shareable content (desktop and off-screen windows included), or the framework's error text.
util::Result<fw::ShareableContent> content();
/// (bundle identifier, process id) of every application of `content`, in its order.
exclusions::Running running(const fw::ShareableContent& content);
/// `display` minus the applications of `content` whose pair is in `excluded`, with no excepted windows.
util::Result<fw::ContentFilter> filter(const fw::Display& display, const fw::ShareableContent& content,
                                       const exclusions::ProcessSet& excluded);

/// The chunk of an audio sample buffer: float samples only (other depths are not converted), one buffer per
/// channel or one interleaved buffer, as stereo. None when the format, its rate, channels or float flag, or the
/// buffers are missing.
std::optional<Chunk> decode(const standin::cm::SampleBuffer& sample);

/// Opens and starts the audio-only stream on `display` (48 kHz stereo, this program's own sound excluded, the
/// microphone when asked, through `converters` when its rate is not 48 kHz). Stream errors go to `stop` as
/// "audio: {}" (none for the user stopping the share). Nothing stays running on failure.
util::Result<Opened> open(const fw::Display& display, const fw::ShareableContent& content,
                          const exclusions::ProcessSet& excluded, bool microphone, capture::video::StopSender stop,
                          stereo::ConverterFactory converters);

/// Starts the audio capture on the content's first display with the current exclusions applied, falling back
/// to going without the microphone, and starts the exclusion follower thread on `time` (null: the real
/// clock). The warnings start as `initial_warning`, then the microphone fallback's warning.
util::Result<Started> start(ExclusionsReceiver exclusions, bool microphone, std::optional<std::string> initial_warning,
                            capture::video::StopSender stop, std::shared_ptr<util::ThreadClock> time = nullptr,
                            stereo::ConverterFactory converters = nullptr);

}  // namespace audio::sck
