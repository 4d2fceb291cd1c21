// Reused buffers for packed frames, so the frame handler copies into memory that is already mapped instead of a
// fresh allocation (and its page faults) per captured frame.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "mac/capture/latest_frame.h"

namespace capture {

/// Hands out empty buffers with room for one frame; a buffer comes back when the last reference to the frame
/// made from it goes (the slot replaced it and the pacer finished writing it). Keeps at most `kept` idle
/// buffers. Thread-safe: buffers return from whichever thread drops the last reference, also after the pool
/// itself is gone (then they are simply freed).
class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  static std::shared_ptr<FramePool> make(std::size_t frame_bytes, std::size_t kept = 4);

  /// An empty buffer whose capacity holds one frame.
  std::unique_ptr<Frame> take();
  /// The filled buffer as a shared frame that returns to this pool when released.
  FrameRef share(std::unique_ptr<Frame> frame);

  FramePool(std::size_t frame_bytes, std::size_t kept) : frame_bytes_(frame_bytes), kept_(kept) {}

 private:
  void give_back(Frame* frame);

  const std::size_t frame_bytes_;
  const std::size_t kept_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Frame>> idle_;
};

}  // namespace capture
