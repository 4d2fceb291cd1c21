/*
 * Simulates a screen-capture service on top of a scripted Scenario: listing content, building
 * filters and settings, and running a stream that synthesises frames and tones. start_capture
 * checks the scenario, sets running and, for realtime delivery, starts a pump thread. The pump
 * calls deliver, which reserves a position under the stream's mutex, builds the sample outside it
 * and posts it to the serial queue of that output type. stop_capture, fail and the destructor stop
 * the pump through end_pump. Scenario reads happen while the stream's mutex is not held, and code
 * added here should keep to that.
 */
#include "standin/sck.h"

#include <pthread.h>

#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>
#include <set>

#include "machine_state.h"
#include "stream_impl.h"
#include "standin/synth.h"

namespace standin::sck {

using machine::Scenario;
using machine::detail::take;
using machine::detail::with_scenario;

namespace {

Error sck_error(std::int64_t code, std::string description) {
  return Error{kStreamErrorDomain, code, std::move(description)};
}

// The names end up in queue labels such as sck-audio and in the add_output error text. The final
// return covers a value outside the enum.
const char* output_name(OutputType t) {
  switch (t) {
    case OutputType::screen: return "screen";
    case OutputType::audio: return "audio";
    case OutputType::microphone: return "microphone";
  }
  return "unknown";
}

// Gives nullopt when no listed app has this pid; if two share it, the first in the list wins.
std::optional<RunningApplication> app_with_pid(const Scenario& s, std::int32_t pid) {
  for (const auto& a : s.apps)
    if (a.pid == pid) return RunningApplication{a.bundle_id, a.name, a.pid};
  return std::nullopt;
}

ShareableContent content_of(const Scenario& s, bool exclude_desktop_windows, bool on_screen_windows_only) {
  ShareableContent c;
  for (const auto& d : s.displays)
    c.displays.push_back(Display{d.id, d.width, d.height, cg::Rect{0, 0, double(d.width), double(d.height)}});
  for (const auto& w : s.windows) {
    // The two flags act independently: with both set, an on-screen desktop window is dropped here
    // and an off-screen ordinary window by the next test.
    if (exclude_desktop_windows && w.desktop) continue;
    if (on_screen_windows_only && !w.on_screen) continue;
    Window win;
    win.window_id = w.id;
    win.frame = w.frame;
    win.title = w.title;
    win.window_layer = w.layer;
    win.on_screen = w.on_screen;
    // A window without an owner pid, or whose pid matches no app, keeps an empty
    // owning_application; hears then treats a filter on it as silent.
    if (w.owner_pid) win.owning_application = app_with_pid(s, *w.owner_pid);
    c.windows.push_back(std::move(win));
  }
  for (const auto& a : s.apps) c.applications.push_back(RunningApplication{a.bundle_id, a.name, a.pid});
  return c;
}

// Whether the filter's source is still part of the machine.
bool source_exists(const Scenario& s, const ContentFilter& f) {
  // The kind must be tested before window() or display() is dereferenced, because each factory
  // fills only one of them. Only ids are compared, so a window that moved or changed its title
  // still counts as present.
  if (f.kind() == ContentFilter::Kind::window) {
    return std::any_of(s.windows.begin(), s.windows.end(), [&](auto& w) { return w.id == f.window()->window_id; });
  }
  return std::any_of(s.displays.begin(), s.displays.end(), [&](auto& d) { return d.id == f.display()->display_id; });
}

// Pids whose sound the filter lets through: a window filter hears only the window's application.
bool hears(const ContentFilter& f, std::int32_t pid) {
  if (f.kind() == ContentFilter::Kind::window) {
    return f.window()->owning_application && f.window()->owning_application->process_id == pid;
  }
  // Only excluded applications mute sound. Windows passed as excluded or excepted have no effect
  // here, so an app whose windows are all excluded is still heard.
  return std::none_of(f.excluded_applications().begin(), f.excluded_applications().end(),
                      [&](auto& a) { return a.process_id == pid; });
}

// Truncates to whole nanoseconds: 1.0 / 60 becomes 16,666,666 ns.
std::chrono::nanoseconds period_of(double seconds) {
  return std::chrono::nanoseconds(std::int64_t(seconds * 1e9));
}

// The realtime pump's period of each output type (screen, audio, microphone). The configuration never changes
// after the stream's creation, so it is read without the stream's lock.
std::array<std::chrono::nanoseconds, 3> pump_periods(const StreamConfiguration& config) {
  // The result order has to match the OutputType values 0, 1 and 2, since the pump indexes periods
  // by type.
  const auto [video, audio, mic] = with_scenario([&](Scenario& s) {
    const double chunk = s.audio_chunk_frames;
    // An audio period is the time one chunk lasts: 480 frames at 48,000 Hz give 10 ms. The lower
    // bound of 1 prevents division by zero. The microphone uses its own device rate, not the
    // configured one.
    return std::make_tuple(cm::seconds(config.minimum_frame_interval()).value_or(0), chunk / std::max(1, config.sample_rate()),
                           chunk / std::max(1.0, s.microphone.sample_rate));
  });
  // An interval that has no value in seconds, or is zero or negative, falls back to 60 frames a
  // second.
  return {period_of(video > 0 ? video : 1.0 / 60), period_of(audio), period_of(mic)};
}

}  // namespace

void get_shareable_content(bool exclude_desktop_windows, bool on_screen_windows_only, ContentHandler completion) {
  // The outcome is fixed at the time of the call, so an answer that is held back still reports the
  // machine as it was then. A denied permission returns before take is reached.
  auto result = with_scenario([&](Scenario& s) -> Result<ShareableContent> {
    if (!s.permissions.screen)
      return sck_error(stream_error::kUserDeclined,
                          "The user declined TCCs for application, window, display capture");
    if (take(s.faults.content_failures))
      return sck_error(stream_error::kFailedToStart, "Failed to fetch the shareable content");
    return content_of(s, exclude_desktop_windows, on_screen_windows_only);
  });
  machine::detail::answer(&machine::Faults::held_content_answers, "content",
                          [result = std::move(result), completion = std::move(completion)] {
                            // An empty completion is allowed; otherwise it receives either the
                            // content or the error, never both.
                            if (!completion) return;
                            if (result.ok()) {
                              completion(result.value(), std::nullopt);
                            } else {
                              completion(std::nullopt, result.error());
                            }
                          });
}

ContentFilter ContentFilter::desktop_independent_window(const Window& window) {
  ContentFilter f;
  f.kind_ = Kind::window;
  f.window_ = window;
  return f;
}

// This factory and the next leave kind_ at its default, while the window factory sets it
// explicitly; source_exists, hears and video_sample all branch on it.
ContentFilter ContentFilter::display_excluding_windows(const Display& display, std::vector<Window> excluded) {
  ContentFilter f;
  f.display_ = display;
  f.excluded_windows_ = std::move(excluded);
  return f;
}

ContentFilter ContentFilter::display_excluding_applications(const Display& display,
                                                            std::vector<RunningApplication> excluded,
                                                            std::vector<Window> excepting_windows) {
  ContentFilter f;
  f.display_ = display;
  f.excluded_apps_ = std::move(excluded);
  f.excepting_windows_ = std::move(excepting_windows);
  return f;
}

namespace {

// The name is the key looked up in refused_setters, so it must match what a scenario lists. T is
// deduced from both the field and the value, which therefore need exactly the same type. A refusal
// leaves the field untouched.
template <class T>
MaybeError set_unless_refused(const char* name, T& field, T value) {
  const bool refused = with_scenario([&](Scenario& s) { return s.faults.refused_setters.count(name) > 0; });
  if (refused) return sck_error(stream_error::kInvalidParameter, fmt::format("The system refused the setting {}", name));
  field = std::move(value);
  return std::nullopt;
}

}  // namespace

// These setters do no range checks. The readers limit the values instead: deliver raises
// queue_depth to at least 1, and audio_sample keeps channel_count within 1 to 8 and sample_rate at
// 1 or more.
MaybeError StreamConfiguration::set_width(std::uint32_t v) { return set_unless_refused("width", width_, v); }
MaybeError StreamConfiguration::set_height(std::uint32_t v) { return set_unless_refused("height", height_, v); }
MaybeError StreamConfiguration::set_scales_to_fit(bool v) { return set_unless_refused("scales_to_fit", scales_to_fit_, v); }
MaybeError StreamConfiguration::set_pixel_format(std::uint32_t v) { return set_unless_refused("pixel_format", pixel_format_, v); }
MaybeError StreamConfiguration::set_minimum_frame_interval(cm::Time v) {
  return set_unless_refused("minimum_frame_interval", minimum_frame_interval_, v);
}
MaybeError StreamConfiguration::set_queue_depth(std::int32_t v) { return set_unless_refused("queue_depth", queue_depth_, v); }
MaybeError StreamConfiguration::set_shows_cursor(bool v) { return set_unless_refused("shows_cursor", shows_cursor_, v); }
MaybeError StreamConfiguration::set_preserves_aspect_ratio(bool v) {
  return set_unless_refused("preserves_aspect_ratio", preserves_aspect_ratio_, v);
}
MaybeError StreamConfiguration::set_color_matrix(std::string v) {
  return set_unless_refused("color_matrix", color_matrix_, std::move(v));
}
MaybeError StreamConfiguration::set_color_space_name(std::string v) {
  return set_unless_refused("color_space_name", color_space_name_, std::move(v));
}
MaybeError StreamConfiguration::set_captures_audio(bool v) { return set_unless_refused("captures_audio", captures_audio_, v); }
MaybeError StreamConfiguration::set_sample_rate(std::int32_t v) { return set_unless_refused("sample_rate", sample_rate_, v); }
MaybeError StreamConfiguration::set_channel_count(std::int32_t v) {
  return set_unless_refused("channel_count", channel_count_, v);
}
MaybeError StreamConfiguration::set_excludes_current_process_audio(bool v) {
  return set_unless_refused("excludes_current_process_audio", excludes_current_process_audio_, v);
}
MaybeError StreamConfiguration::set_captures_microphone(bool v) {
  return set_unless_refused("captures_microphone", captures_microphone_, v);
}

// ---- Stream ----

Stream::Impl::Impl(ContentFilter f, StreamConfiguration c, StopHandler d)
    : filter(std::move(f)), config(std::move(c)), delegate(std::move(d)) {
  // Queues are indexed by the numeric value of OutputType, as in deliver and the pump, so the enum
  // has to stay 0 to 2 with no gaps.
  for (int t = 0; t < 3; ++t)
    queues[t] = std::make_unique<dispatch::SerialQueue>(fmt::format("sck-{}", output_name(OutputType(t))));
  delegate_queue = std::make_unique<dispatch::SerialQueue>("sck-delegate");
}

// The pump body captures a raw this, so it has to finish before the members go away.
Stream::Impl::~Impl() {
  std::unique_lock lock(m);
  running = false;
  end_pump(lock);
}

namespace {

// The next frame of the filter's source, shaped by the next scripted frame fault.
cm::SampleBufferRef video_sample(const ContentFilter& f, const StreamConfiguration& c, std::uint64_t n) {
  using machine::FrameFault;
  struct Plan {
    std::optional<FrameFault> fault;
    bool exists;
  };
  // Existence and fault are read in one scenario call. The fault is popped even if the source is
  // gone, so each call uses up one scripted entry whatever it returns.
  const Plan plan = with_scenario([&](Scenario& s) {
    Plan p{std::nullopt, source_exists(s, f)};
    if (!s.faults.frame_faults.empty()) {
      p.fault = s.faults.frame_faults.front();
      s.faults.frame_faults.pop_front();
    }
    return p;
  });
  const std::uint32_t tint =
      f.kind() == ContentFilter::Kind::window ? f.window()->window_id + 1000 : f.display()->display_id;
  // Timestamps count in sixtieths of a second whatever the configured interval is: n = 90 is
  // stamped 1.5 s.
  const auto pts = cm::make_time(std::int64_t(n), 60);
  const std::size_t w = c.width(), h = c.height();
  // An empty fault compares unequal to every FrameFault, so the comparisons below need no
  // has_value test.
  if (!plan.exists || plan.fault == FrameFault::no_image) return cm::SampleBuffer::make_status_only(pts);
  // The wrong-size fault changes only the height: 1080 requested rows become 1088.
  auto image = synth::pattern_frame(w, plan.fault == FrameFault::wrong_size ? h + 8 : h, n, tint);
  if (plan.fault == FrameFault::lock_fails) image->refuse_locks();
  if (plan.fault == FrameFault::missing_plane) {
    // Builds a buffer that keeps the bi-planar format code but holds just the first plane. The
    // bytes have to be copied out before image is reassigned, since that may free the source.
    std::vector<cv::PixelBuffer::Plane> planes{cv::PixelBuffer::Plane{w, h, image->bytes_per_row_of_plane(0), {}}};
    planes[0].bytes.assign(image->mutable_plane(0), image->mutable_plane(0) + planes[0].bytes_per_row * h);
    image = std::make_shared<cv::PixelBuffer>(cv::kPixelFormat420YpCbCr8BiPlanarVideoRange, w, h, std::move(planes));
  }
  return cm::SampleBuffer::make_video(std::move(image), pts);
}

// The system's sound as the filter hears it: one tone per playing process it lets through.
cm::SampleBufferRef audio_sample(const ContentFilter& f, const StreamConfiguration& c, std::uint64_t position,
                                 std::uint32_t frames) {
  const std::int32_t self = ::getpid();
  auto [tones, interleaved] = with_scenario([&](Scenario& s) {
    std::vector<synth::Tone> t;
    for (const auto& p : s.sound) {
      // A process is skipped if it is not playing, if it is this process and the configuration
      // excludes it, or if the filter does not hear it. With no tones left a chunk is still
      // produced, so delivery does not pause.
      if (!p.playing || (c.excludes_current_process_audio() && p.pid == self) || !hears(f, p.pid)) continue;
      t.push_back(synth::Tone{machine::detail::tone_of(p), 0.1});
    }
    return std::make_pair(t, s.interleaved_audio);
  });
  // A channel count of 0 becomes 1 and 12 becomes 8.
  const auto channels = std::uint32_t(std::clamp(c.channel_count(), 1, 8));
  return synth::tone_chunk(tones, double(std::max(1, c.sample_rate())), channels, frames, position, interleaved);
}

}  // namespace

// Returns true only when a sample was posted. It returns false before touching any counter, so a
// refused sample leaves no gap in the numbering. With bounded set, a full queue refuses the
// sample; without it, the backlog may grow.
bool Stream::Impl::deliver(OutputType type, bool bounded) {
  auto& queue = queues[std::size_t(type)];
  // One snapshot supplies both the counter step and the chunk length below, so they agree even if
  // the scenario changes in between.
  const auto [chunk, mic] =
      with_scenario([](Scenario& s) { return std::make_pair(s.audio_chunk_frames, s.microphone); });
  if (type == OutputType::microphone && mic.device == 0) return false;
  std::vector<OutputHandler> handlers;
  ContentFilter f;
  StreamConfiguration c;
  std::uint64_t n = 0;
  {
    // Reserve this sample's place so concurrent deliveries never repeat one.
    std::lock_guard lock(m);
    auto it = outputs.find(type);
    if (!running || it == outputs.end() || it->second.empty()) return false;
    if (type == OutputType::audio && !config.captures_audio()) return false;
    if (type == OutputType::microphone && !config.captures_microphone()) return false;
    // With queue_depth 3, a bounded screen frame is refused once three are pending; zero or
    // negative depths act as 1. Both sound types use a fixed limit of 64.
    const std::size_t depth = type == OutputType::screen ? std::size_t(std::max(1, config.queue_depth())) : 64;
    if (bounded && queue->pending() >= depth) return false;
    // Copies let the sample be built and handled without the lock. A handler or filter changed
    // later applies from the next sample on.
    handlers = it->second;
    f = filter;
    c = config;
    std::uint64_t& counter = type == OutputType::screen ? frames : type == OutputType::audio ? audio_position : mic_position;
    n = counter;
    // Screen counts frames, sound counts sample frames: with chunks of 480, successive audio
    // positions are 0, 480 and 960.
    counter += type == OutputType::screen ? 1 : chunk;
    if (type != OutputType::screen) ++audio_chunks;
  }

  cm::SampleBufferRef sample;
  switch (type) {
    case OutputType::screen: sample = video_sample(f, c, n); break;
    case OutputType::audio: sample = audio_sample(f, c, n, chunk); break;
    case OutputType::microphone:
      sample = synth::tone_chunk({synth::Tone{mic.tone_hz, 0.1}}, mic.sample_rate, std::max(1u, mic.channels), chunk, n,
                                 false);
      break;
  }
  // Handlers of one type run in the order they were added, on that type's queue rather than on the
  // calling thread, and share the same sample.
  queue->post([handlers = std::move(handlers), sample = std::move(sample), type] {
    for (const auto& h : handlers) h(sample, type);
  });
  return true;
}

void Stream::Impl::fail(const Error& error) {
  std::unique_lock lock(m);
  // Taking the old value makes the delegate hear of at most one failure per run; a stream already
  // stopped gets no call.
  const bool was_running = std::exchange(running, false);
  if (was_running) stopped_with_error = true;
  end_pump(lock);
  if (!was_running) return;
  delegate_queue->post([d = delegate, error] {
    if (d) d(error);
  });
}

// Outputs are drained first, so a delegate call posted by one of their handlers is already queued
// when the delegate queue is flushed.
void Stream::Impl::flush() {
  for (auto& q : queues) q->flush();
  delegate_queue->flush();
}

// Call with m held, as start_capture does: pump_run changes under it, and the new thread blocks on
// it until the caller has finished.
void Stream::Impl::start_pump(const std::array<std::chrono::nanoseconds, 3>& periods) {
  const std::uint64_t run = ++pump_run;
  pump.start([this, periods, run] {
    pthread_setname_np(pthread_self(), "standin-pump");  // draws frames and tones: the system's work
    using clock = std::chrono::steady_clock;
    std::array<clock::time_point, 3> next;
    // Everything is due at once. Starting at T with 10 ms audio and 60 fps video, screen goes
    // first at T, then audio; audio is next at T+10 ms, screen at about T+16.7 ms.
    next.fill(clock::now());
    std::unique_lock lock(m);
    while (pump_run == run) {
      std::size_t soonest = 3;
      for (std::size_t t = 0; t < 3; ++t) {
        auto it = outputs.find(OutputType(t));
        // Types without handlers are passed over. The strict comparison gives ties to the lower
        // index.
        if (it != outputs.end() && !it->second.empty() && (soonest == 3 || next[t] < next[soonest])) soonest = t;
      }
      // add_output does not signal pump_cv, so with nothing to send the loop looks again every 50
      // ms.
      const auto until = soonest == 3 ? clock::now() + std::chrono::milliseconds(50) : next[soonest];
      pump_cv.wait_until(lock, until, [&] { return pump_run != run; });
      if (pump_run != run || soonest == 3 || clock::now() < next[soonest]) continue;
      // deliver locks m itself, and a std::mutex cannot be locked twice by one thread.
      lock.unlock();
      deliver(OutputType(soonest), true);
      lock.lock();
      // Stepping from the due time rather than from now keeps small delays from adding up. The
      // step happens even if deliver refused, so a dropped sample is not retried.
      next[soonest] += periods[soonest];
      // After a long stall the schedule restarts from now instead of bursting.
      if (next[soonest] + std::chrono::seconds(1) < clock::now()) next[soonest] = clock::now();
    }
  });
}

// Expects lock to be held and returns with it released. The pump needs m to see the new pump_run
// and leave its loop, so waiting with m held would deadlock. For the same reason it must not be
// called from the pump thread.
void Stream::Impl::end_pump(std::unique_lock<std::mutex>& lock) {
  ++pump_run;
  auto ending = pump.take();
  lock.unlock();
  pump_cv.notify_all();
  ending.wait();
}

Result<std::shared_ptr<Stream>> Stream::create(ContentFilter filter, StreamConfiguration config, StopHandler delegate) {
  if (with_scenario([](Scenario& s) { return take(s.faults.create_failures); }))
    return sck_error(stream_error::kFailedToStart, "The stream could not be created");
  auto impl = std::make_shared<Impl>(std::move(filter), std::move(config), std::move(delegate));
  machine::detail::register_stream(impl);
  return std::make_shared<Stream>(std::move(impl));
}

// Stopping the pump is left to Impl's destructor, which runs once the last shared_ptr to it is
// gone.
Stream::~Stream() = default;

MaybeError Stream::add_output(OutputType type, OutputHandler handler) {
  if (with_scenario([&](Scenario& s) { return s.faults.refused_outputs.count(type) > 0; }))
    return sck_error(stream_error::kInvalidParameter,
                        fmt::format("The stream did not accept the {} output", output_name(type)));
  // Handlers accumulate: adding the same one twice makes it run twice per sample.
  std::lock_guard lock(impl_->m);
  impl_->outputs[type].push_back(std::move(handler));
  return std::nullopt;
}

void Stream::start_capture(Completion completion) {
  // Filter, microphone wish and format are copied out first so that m is free during the scenario
  // call below.
  const ContentFilter filter = [&] {
    std::lock_guard lock(impl_->m);
    return impl_->filter;
  }();
  const bool wants_mic = [&] {
    std::lock_guard lock(impl_->m);
    return impl_->config.captures_microphone();
  }();
  // Only bi-planar video-range frames are synthesised; any other format would hide a missing setting.
  const bool format_unsupported = [&] {
    std::lock_guard lock(impl_->m);
    auto it = impl_->outputs.find(OutputType::screen);
    return it != impl_->outputs.end() && !it->second.empty() &&
           impl_->config.pixel_format() != cv::kPixelFormat420YpCbCr8BiPlanarVideoRange;
  }();
  struct Verdict {
    MaybeError error;
    bool realtime;
  };
  // The order decides which error is reported when several apply: a scripted failure comes before
  // a missing permission, then format, source and microphone.
  Verdict v = with_scenario([&](Scenario& s) -> Verdict {
    const bool realtime = s.delivery == machine::Delivery::realtime;
    if (take(s.faults.start_failures)) return {sck_error(stream_error::kFailedToStart, "Failed to start the stream"), realtime};
    if (!s.permissions.screen)
      return {sck_error(stream_error::kUserDeclined, "The user declined TCCs for application, window, display capture"),
              realtime};
    if (format_unsupported)
      return {sck_error(stream_error::kInvalidParameter, "The stand-in captures only the '420v' pixel format"), realtime};
    if (!source_exists(s, filter))
      return {sck_error(stream_error::kFailedToStart, "The captured content is no longer available"), realtime};
    if (wants_mic && (s.microphone.device == 0 || s.permissions.microphone != machine::AuthStatus::authorized))
      return {sck_error(stream_error::kFailedToStart, "The microphone could not be started"), realtime};
    return {std::nullopt, realtime};
  });
  if (!v.error) {
    const auto periods = v.realtime ? pump_periods(impl_->config) : std::array<std::chrono::nanoseconds, 3>{};
    std::lock_guard lock(impl_->m);
    // Checked last and under m, so of two concurrent starts only one begins a run. The loser gets
    // an error and the existing pump carries on.
    if (impl_->running) {
      v.error = sck_error(stream_error::kAttemptToStartStreamState, "The stream is already running");
    } else {
      impl_->running = true;
      // In other delivery modes no pump exists, and running merely lets direct deliver calls
      // through.
      if (v.realtime) impl_->start_pump(periods);
    }
  }
  machine::detail::answer(nullptr, "start_capture", [completion = std::move(completion), e = std::move(v.error)] {
    if (completion) completion(e);
  });
}

// A stream that is not running gets an error, yet still passes through end_pump. The completion is
// answered after the pump has ended, but samples already posted are not flushed and may still
// reach their handlers.
void Stream::stop_capture(Completion completion) {
  MaybeError error;
  {
    std::unique_lock lock(impl_->m);
    if (!impl_->running) {
      error = sck_error(stream_error::kAttemptToStopStreamState, "The stream is not running");
    }
    impl_->running = false;
    impl_->end_pump(lock);
  }
  machine::detail::answer(&machine::Faults::held_stop_answers, "stop_capture",
                          [completion = std::move(completion), error] {
                            if (completion) completion(error);
                          });
}

void Stream::update_content_filter(ContentFilter filter, Completion completion) {
  MaybeError error;
  if (with_scenario([](Scenario& s) { return take(s.faults.filter_update_failures); })) {
    error = sck_error(stream_error::kAttemptToUpdateFilterState, "The content filter could not be updated");
  } else {
    // Works whether or not the stream runs, and a scripted failure keeps the old filter. The new
    // source is not checked here; if it does not exist, later frames carry only a status.
    std::lock_guard lock(impl_->m);
    impl_->filter = std::move(filter);
    ++impl_->filter_updates;
  }
  dispatch::run_completion([completion = std::move(completion), error] {
    if (completion) completion(error);
  });
}

}  // namespace standin::sck
