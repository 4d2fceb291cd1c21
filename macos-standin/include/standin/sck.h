#pragma once
// ScreenCaptureKit-like capture: shareable content, content filters, stream configuration and streams.
// Completion handlers run on a layer thread. A stream delivers its sample buffers on one serial thread per
// output type, and reports "stopped with an error" on one more serial thread of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "standin/cg.h"
#include "standin/cm.h"
#include "standin/error.h"

namespace standin::sck {

inline constexpr const char* kStreamErrorDomain = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";
/// Stream error codes of the capture framework.
namespace stream_error {
constexpr std::int64_t kUserDeclined = -3801;
constexpr std::int64_t kFailedToStart = -3802;
constexpr std::int64_t kAttemptToStartStreamState = -3807;
constexpr std::int64_t kAttemptToStopStreamState = -3808;
constexpr std::int64_t kAttemptToUpdateFilterState = -3809;
constexpr std::int64_t kInvalidParameter = -3812;
constexpr std::int64_t kUserStopped = -3817;
}  // namespace stream_error

/// A display that can be captured. Passive value.
struct Display {
  std::uint32_t display_id = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  cg::Rect frame;
};

/// A running application as the capture framework lists it. Passive value.
struct RunningApplication {
  std::string bundle_identifier;
  std::string application_name;
  std::int32_t process_id = 0;
};

/// A window that can be captured. Passive value; owning_application is absent when the framework has none.
struct Window {
  std::uint32_t window_id = 0;
  cg::Rect frame;
  std::optional<std::string> title;
  std::int32_t window_layer = 0;
  std::optional<RunningApplication> owning_application;
  bool on_screen = true;
};

/// Everything that can be shared at the time of the fetch, in the framework's order. Passive value.
struct ShareableContent {
  std::vector<Display> displays;
  std::vector<Window> windows;
  std::vector<RunningApplication> applications;
};

using ContentHandler = std::function<void(std::optional<ShareableContent>, MaybeError)>;
/// Fetches the shareable content; exactly one of content and error is given to the completion.
void get_shareable_content(bool exclude_desktop_windows, bool on_screen_windows_only, ContentHandler completion);

/// What a stream captures: one window on its own, or a display minus some windows or applications.
class ContentFilter {
 public:
  enum class Kind { window, display };

  static ContentFilter desktop_independent_window(const Window& window);
  static ContentFilter display_excluding_windows(const Display& display, std::vector<Window> excluded);
  static ContentFilter display_excluding_applications(const Display& display,
                                                      std::vector<RunningApplication> excluded,
                                                      std::vector<Window> excepting_windows);

  Kind kind() const { return kind_; }
  /// The window of a window filter.
  const std::optional<Window>& window() const { return window_; }
  /// The display of a display filter.
  const std::optional<Display>& display() const { return display_; }
  const std::vector<Window>& excluded_windows() const { return excluded_windows_; }
  const std::vector<RunningApplication>& excluded_applications() const { return excluded_apps_; }
  const std::vector<Window>& excepting_windows() const { return excepting_windows_; }

 private:
  Kind kind_ = Kind::display;
  std::optional<Window> window_;
  std::optional<Display> display_;
  std::vector<Window> excluded_windows_;
  std::vector<RunningApplication> excluded_apps_;
  std::vector<Window> excepting_windows_;
};

/// How a stream captures. Values change only through the setters, each of which the system may refuse (then
/// the value stays as it was); the getters are for inspection.
class StreamConfiguration {
 public:
  MaybeError set_width(std::uint32_t v);
  MaybeError set_height(std::uint32_t v);
  MaybeError set_scales_to_fit(bool v);
  MaybeError set_pixel_format(std::uint32_t fourcc);
  MaybeError set_minimum_frame_interval(cm::Time v);
  MaybeError set_queue_depth(std::int32_t v);
  MaybeError set_shows_cursor(bool v);
  MaybeError set_preserves_aspect_ratio(bool v);
  MaybeError set_color_matrix(std::string v);
  MaybeError set_color_space_name(std::string v);
  MaybeError set_captures_audio(bool v);
  MaybeError set_sample_rate(std::int32_t v);
  MaybeError set_channel_count(std::int32_t v);
  MaybeError set_excludes_current_process_audio(bool v);
  MaybeError set_captures_microphone(bool v);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  bool scales_to_fit() const { return scales_to_fit_; }
  std::uint32_t pixel_format() const { return pixel_format_; }
  const cm::Time& minimum_frame_interval() const { return minimum_frame_interval_; }
  std::int32_t queue_depth() const { return queue_depth_; }
  bool shows_cursor() const { return shows_cursor_; }
  bool preserves_aspect_ratio() const { return preserves_aspect_ratio_; }
  const std::string& color_matrix() const { return color_matrix_; }
  const std::string& color_space_name() const { return color_space_name_; }
  bool captures_audio() const { return captures_audio_; }
  std::int32_t sample_rate() const { return sample_rate_; }
  std::int32_t channel_count() const { return channel_count_; }
  bool excludes_current_process_audio() const { return excludes_current_process_audio_; }
  bool captures_microphone() const { return captures_microphone_; }

 private:
  std::uint32_t width_ = 1920;
  std::uint32_t height_ = 1080;
  bool scales_to_fit_ = false;
  std::uint32_t pixel_format_ = fourcc("BGRA");
  cm::Time minimum_frame_interval_{};
  std::int32_t queue_depth_ = 8;
  bool shows_cursor_ = true;
  bool preserves_aspect_ratio_ = false;
  std::string color_matrix_;
  std::string color_space_name_;
  bool captures_audio_ = false;
  std::int32_t sample_rate_ = 48000;
  std::int32_t channel_count_ = 2;
  bool excludes_current_process_audio_ = false;
  bool captures_microphone_ = false;
};

enum class OutputType { screen = 0, audio = 1, microphone = 2 };

/// Receives every sample buffer of one output type, on that type's serial thread.
using OutputHandler = std::function<void(const cm::SampleBufferRef&, OutputType)>;
/// Receives the error that stopped the stream, on the stream's delegate thread.
using StopHandler = std::function<void(const Error&)>;
using Completion = std::function<void(MaybeError)>;

/// A capture stream. Shared; the last reference stops the capture and joins its threads (a handler may drop
/// it from its own thread). Methods may be called from any thread.
class Stream {
 public:
  struct Impl;
  static Result<std::shared_ptr<Stream>> create(ContentFilter filter, StreamConfiguration config,
                                                StopHandler delegate);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  /// Registers a handler for one output type; refused outputs return the error.
  MaybeError add_output(OutputType type, OutputHandler handler);
  void start_capture(Completion completion);
  /// Stops the capture and returns once no further sample is being made (samples already queued may still reach
  /// their handlers), also while the system stops the stream with an error at the same time; the completion then
  /// reports that the stream was not running if the system's stop came first.
  void stop_capture(Completion completion);
  void update_content_filter(ContentFilter filter, Completion completion);

  explicit Stream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace standin::sck
