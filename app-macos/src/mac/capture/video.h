// Video capture: turns the configured source into a capture target and runs a capture stream that keeps the
// newest NV12 frame of a fixed size in the latest-frame slot. Every call here blocks its thread while the capture
// framework answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mac/capture/frame_pool.h"
#include "mac/capture/latest_frame.h"
#include "core/protocol/stream_config.h"
#include "core/runtime/channel.h"
#include "standin/sck.h"
#include "core/util/result.h"

namespace capture::video {

namespace sck = standin::sck;

/// What to capture: a display or a window, by the capture framework's identifier. Passive value.
struct Target {
  struct Display {
    std::uint32_t id;
    bool operator==(const Display&) const = default;
  };
  struct Window {
    std::uint32_t id;
    bool operator==(const Window&) const = default;
  };
  std::variant<Display, Window> kind;

  static Target display(std::uint32_t id) { return Target{Display{id}}; }
  static Target window(std::uint32_t id) { return Target{Window{id}}; }
  bool operator==(const Target&) const = default;
};

/// Capture stopped on its own. No text: the user stopped sharing in the system's interface; otherwise the
/// stream error's description. Passive value.
struct Stop {
  std::optional<std::string> error;
  bool operator==(const Stop&) const = default;
};
using StopSender = runtime::Sender<Stop>;

/// The capture framework's code for "the user stopped sharing".
inline constexpr std::int64_t kUserStoppedCode = -3817;

/// The displays' and windows' identifiers of one content listing, each in the framework's order. Passive value.
struct Ids {
  std::vector<std::uint32_t> displays;
  std::vector<std::uint32_t> windows;
};

/// The text of a capture framework error.
std::string err(const standin::Error& error);

/// The shareable content, desktop and off-screen windows included, or the framework's error text.
util::Result<sck::ShareableContent> content();
Ids ids(const sck::ShareableContent& content);
bool exists(const Target& target, const Ids& ids);

/// A monitor index becomes the display at that position of the content ("no display {}" past the end); a window
/// id text becomes that window without asking the framework ("bad window id {}" unless it is a decimal u32, one
/// leading "+" allowed).
util::Result<Target> resolve(const protocol::Source& source);

/// Whether the target is still listed; true when the content cannot be fetched (assume it is still there).
bool target_exists(const Target& target);

/// The stop message for the error a stream stopped with.
Stop stop_message(const standin::Error& error);

/// Checks each delivered sample and puts its frame, packed, into the slot: only screen samples with a pixel
/// buffer that locks, has exactly the expected size and both plane addresses; anything else is dropped and the
/// slot keeps what it had. Runs on the framework's delivery thread and never waits for the pacer.
class FrameHandler {
 public:
  FrameHandler(std::shared_ptr<LatestFrame> slot, std::uint32_t width, std::uint32_t height);
  void operator()(const standin::cm::SampleBufferRef& sample, sck::OutputType type) const;

 private:
  std::shared_ptr<LatestFrame> slot_;
  std::shared_ptr<FramePool> pool_;  // packed frames are copied into reused buffers
  std::uint32_t width_;
  std::uint32_t height_;
};

/// A running capture stream; owns it. Dropping it stops the capture (a failure to stop is ignored) and
/// releases the stream. Move-only.
class Video {
 public:
  explicit Video(std::shared_ptr<sck::Stream> stream) : stream_(std::move(stream)) {}
  Video(Video&&) noexcept = default;
  Video& operator=(Video&& other) noexcept;
  ~Video();

 private:
  void release();
  std::shared_ptr<sck::Stream> stream_;
};

/// Starts capturing `target` at width x height, at most `fps` frames per second (none: no limit), into `slot`;
/// stream errors go to `stop` as one Stop each. Nothing stays running on failure.
util::Result<Video> start(const Target& target, std::uint32_t width, std::uint32_t height, std::int32_t fps,
                          std::shared_ptr<LatestFrame> slot, StopSender stop);

}  // namespace capture::video
