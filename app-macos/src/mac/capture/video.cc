/*
 * Connects a display or window to a LatestFrame slot. resolve turns a request into a target; start
 * finds that target in a fresh content listing, configures a stream and attaches a FrameHandler,
 * which copies delivered pictures into the slot. The resulting Video owns the running stream and
 * stops it when destroyed or assigned over. The framework answers through callbacks that are
 * waited for on the calling thread, so listing, starting and stopping can each block for up to
 * kAnswerLimit.
 */
#include "mac/capture/video.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>

#include "core/util/dispatch.h"
#include "mac/capture/completion.h"
#include "mac/capture/window_id.h"
#include "mac/capture/nv12.h"
#include "standin/cg.h"
#include "standin/cm.h"
#include "standin/cv.h"

namespace capture::video {

namespace cm = standin::cm;
namespace cv = standin::cv;

namespace {

// Applies the stream settings in their fixed order; the first refused one ends with its error.
standin::MaybeError configure(sck::StreamConfiguration& c, std::uint32_t width, std::uint32_t height, std::int32_t fps) {
  // 30 fps gives an interval of 1/30 s; zero or a negative rate gives a default-constructed time
  // instead of a fraction with a bad denominator.
  const cm::Time interval = fps > 0 ? cm::make_time(1, fps) : cm::Time{};
  // Building the list calls no setter, since each lambda defers its own. After a refusal the
  // configuration stays partly set, and start gives it up.
  for (auto set : std::initializer_list<std::function<standin::MaybeError()>>{
           [&] { return c.set_width(width); },
           [&] { return c.set_height(height); },
           [&] { return c.set_scales_to_fit(true); },
           [&] { return c.set_pixel_format(cv::kPixelFormat420YpCbCr8BiPlanarVideoRange); },
           [&] { return c.set_minimum_frame_interval(interval); },
           [&] { return c.set_queue_depth(4); },
           [&] { return c.set_shows_cursor(true); },
           [&] { return c.set_preserves_aspect_ratio(true); },
           [&] { return c.set_color_matrix(cv::kYCbCrMatrix_ITU_R_709_2); },
           [&] { return c.set_color_space_name(standin::cg::kColorSpaceITUR_709); },
       }) {
    if (auto e = set()) return e;
  }
  return std::nullopt;
}

// The content filter for the target, from this content listing.
util::Result<sck::ContentFilter> filter_for(const Target& target, const sck::ShareableContent& c) {
  using Filter = util::Result<sck::ContentFilter>;
  // The target carries only an id, and what it names may have gone since it was resolved, so a
  // miss is an ordinary error.
  return std::visit(util::overloaded{
                        [&c](const Target::Display& d) -> Filter {
                          for (const auto& display : c.displays)
                            if (display.display_id == d.id)
                              return sck::ContentFilter::display_excluding_windows(display, {});
                          return util::err(fmt::format("no display {}", d.id));
                        },
                        [&c](const Target::Window& w) -> Filter {
                          for (const auto& window : c.windows)
                            if (window.window_id == w.id) return sck::ContentFilter::desktop_independent_window(window);
                          return util::err(fmt::format("no window {}", w.id));
                        },
                    },
                    target.kind);
}

}  // namespace

// The description wins when there is one; otherwise domain "X" with code 5 reads "X error 5".
std::string err(const standin::Error& error) {
  if (!error.description.empty()) return error.description;
  return fmt::format("{} error {}", error.domain, error.code);
}

util::Result<sck::ShareableContent> content() {
  using Fetched = util::Result<sck::ShareableContent>;
  auto fetched = util::wait_for_answer<Fetched>(
      [](auto deliver) {
        sck::get_shareable_content(false, false,
                                   [deliver](std::optional<sck::ShareableContent> c, standin::MaybeError e) {
                                     // An answer with neither content nor error is a failure as
                                     // well, and an error wins over content that came with it.
                                     if (e || !c) {
                                       deliver(util::err(e ? err(*e) : std::string("no shareable content")));
                                     } else {
                                       deliver(std::move(*c));
                                     }
                                   });
      },
      kAnswerLimit);
  // Two layers of failure: the outer one is empty when no answer came in time, the inner one
  // carries the framework's own error.
  if (!fetched) return util::err(kNoAnswer);
  return std::move(*fetched);
}

// Keeps the listing's order, which resolve relies on when it picks a display by position.
Ids ids(const sck::ShareableContent& content) {
  Ids out;
  for (const auto& d : content.displays) out.displays.push_back(d.display_id);
  for (const auto& w : content.windows) out.windows.push_back(w.window_id);
  return out;
}

// Displays and windows are searched separately, so a window's id does not match a display with the
// same number.
bool exists(const Target& target, const Ids& ids) {
  auto listed = [](const std::vector<std::uint32_t>& list, std::uint32_t id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  return std::visit(util::overloaded{
                        [&](const Target::Display& d) { return listed(ids.displays, d.id); },
                        [&](const Target::Window& w) { return listed(ids.windows, w.id); },
                    },
                    target.kind);
}

// A monitor is a zero-based position in the current listing, turned into an id here so that a
// later reordering cannot change the target. A window id is only parsed; whether that window
// exists is first found out by start or target_exists.
util::Result<Target> resolve(const protocol::Source& source) {
  using Resolved = util::Result<Target>;
  return std::visit(util::overloaded{
                        [](const protocol::Source::Monitor& m) -> Resolved {
                          auto c = content();
                          if (!c) return util::err(c.error());
                          const auto displays = ids(*c).displays;
                          // With two displays, index 2 is refused here, before it is used as a
                          // subscript.
                          if (m.index >= displays.size()) return util::err(fmt::format("no display {}", m.index));
                          return Target::display(displays[m.index]);
                        },
                        [](const protocol::Source::Window& w) -> Resolved {
                          if (const auto id = parse_window_id(w.id)) return Target::window(*id);
                          return util::err(fmt::format("bad window id {}", w.id));
                        },
                    },
                    source.kind);
}

// When the listing cannot be fetched the answer is true: a failed query is no proof that the
// target has gone.
bool target_exists(const Target& target) {
  const auto c = content();
  return !c || exists(target, ids(*c));
}

// An empty Stop marks a stop by the user and any other carries a text. Domain and code must both
// match, as the same code from another domain is a different error.
Stop stop_message(const standin::Error& error) {
  if (error.domain == sck::kStreamErrorDomain && error.code == kUserStoppedCode) return Stop{};
  return Stop{err(error)};
}

// The pool's buffers are sized for one packed frame, 3,110,400 bytes at 1920 x 1080, so appending
// both planes does not reallocate.
FrameHandler::FrameHandler(std::shared_ptr<LatestFrame> slot, std::uint32_t width, std::uint32_t height)
    : slot_(std::move(slot)), pool_(FramePool::make(nv12::frame_bytes(width, height))), width_(width), height_(height) {}

// Every early return leaves the slot untouched, so the pacer goes on repeating the previous frame,
// or black if there was none.
void FrameHandler::operator()(const cm::SampleBufferRef& sample, sck::OutputType type) const {
  if (type != sck::OutputType::screen || !sample) return;
  const cv::PixelBufferRef image = sample->image_buffer();
  if (!image) return;  // a status-only sample
  if (image->lock_base_address(cv::kLockReadOnly) != cv::kReturnSuccess) return;
  // Declared only after the lock succeeded, so each return below unlocks exactly once. The plane
  // addresses are valid only while the lock is held, which is why the copy finishes inside this
  // scope.
  struct Unlock {
    cv::PixelBuffer& image;
    ~Unlock() { image.unlock_base_address(cv::kLockReadOnly); }
  } unlock{*image};
  // The pipe carries raw frames without headers, so a single frame of another size would shift all
  // that follow.
  if (image->width() != width_ || image->height() != height_) return;
  const std::uint8_t* luma = image->base_address_of_plane(0);
  const std::uint8_t* chroma = image->base_address_of_plane(1);
  if (!luma || !chroma) return;
  const std::size_t w = width_, h = height_;
  const std::size_t luma_row = image->bytes_per_row_of_plane(0);
  const std::size_t chroma_row = image->bytes_per_row_of_plane(1);

  auto frame = pool_->take();
  // Luma goes first, then chroma, as the packed layout demands. A chroma row is also w bytes,
  // holding w / 2 Cb/Cr pairs, but there are half as many rows: 540 for a height of 1080. If a
  // copy fails, the buffer is freed instead of going back to the pool.
  if (!nv12::copy_plane({luma, h * luma_row}, luma_row, w, h, *frame) ||
      !nv12::copy_plane({chroma, h / 2 * chroma_row}, chroma_row, w, h / 2, *frame))
    return;  // rows narrower than the frame: never delivered by the framework, dropped here
  // Published only once both planes are in, so the pacer cannot see a partial frame.
  slot_->put(pool_->share(std::move(frame)));
}

// The stream already held is stopped before the other is taken over. Without the self check, that
// would stop and drop the very stream being assigned.
Video& Video::operator=(Video&& other) noexcept {
  if (this != &other) {
    release();
    stream_ = std::move(other.stream_);
  }
  return *this;
}

Video::~Video() { release(); }

// The outcome of the stop is ignored: the stream is dropped even after an error or no answer.
// Clearing the pointer makes a second call do nothing.
void Video::release() {
  if (!stream_) return;
  wait_for_completion([&](auto done) { stream_->stop_capture(done); });
  stream_.reset();
}

util::Result<Video> start(const Target& target, std::uint32_t width, std::uint32_t height, std::int32_t fps,
                          std::shared_ptr<LatestFrame> slot, StopSender stop) {
  auto c = content();
  if (!c) return util::err(c.error());
  auto filter = filter_for(target, *c);
  if (!filter) return util::err(filter.error());

  sck::StreamConfiguration config;
  if (auto e = configure(config, width, height, fps)) return util::err(err(*e));

  // Errors reported to this handler travel through the stop channel, not through the result of
  // start.
  auto created = sck::Stream::create(std::move(*filter), std::move(config),
                                     [stop = std::move(stop)](const standin::Error& e) { stop.send(stop_message(e)); });
  if (!created.ok()) return util::err(err(created.error()));
  std::shared_ptr<sck::Stream> stream = std::move(created.value());
  // Attached before the capture starts, so the first sample already has a receiver.
  if (auto e = stream->add_output(sck::OutputType::screen, FrameHandler(std::move(slot), width, height)))
    return util::err(err(*e));
  const auto started = wait_for_completion([&](auto done) { stream->start_capture(done); });
  // No answer at all must be ruled out first; only then can the inner optional be read for the
  // framework's error.
  if (!started) return util::err(kNoAnswer);
  if (*started) return util::err(err(**started));
  return Video(std::move(stream));
}

}  // namespace capture::video
