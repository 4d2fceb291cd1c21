// The latest-frame slot between the capture's frame handler and the frame pacer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace capture {

/// One tightly packed NV12 frame as written to the video pipe.
using Frame = std::vector<std::uint8_t>;
using FrameRef = std::shared_ptr<const Frame>;

/// Holds only the newest captured frame (empty until the first one). Shared by the frame handler, which
/// replaces it, and the pacer, which takes its own reference to write it; the lock covers only the swap or the
/// copy of the reference, never a copy of bytes. Thread-safe.
class LatestFrame {
 public:
  /// Replaces the held frame; the previous one is released outside the lock (the pacer may still hold it).
  void put(FrameRef frame) {
    {
      std::lock_guard lock(mutex_);
      std::swap(frame_, frame);
    }
  }

  /// A second reference to the newest frame, or null while none has arrived.
  FrameRef get() const {
    std::lock_guard lock(mutex_);
    return frame_;
  }

 private:
  mutable std::mutex mutex_;
  FrameRef frame_;
};

}  // namespace capture
