/*
 * Recycles frame buffers: take hands out an empty one, share wraps the filled one in a reference
 * whose deleter passes it to give_back, and a later take reuses it.
 */
#include "mac/capture/frame_pool.h"

namespace capture {

std::shared_ptr<FramePool> FramePool::make(std::size_t frame_bytes, std::size_t kept) {
  return std::make_shared<FramePool>(frame_bytes, kept);
}

std::unique_ptr<Frame> FramePool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto frame = std::move(idle_.back());
      idle_.pop_back();
      return frame;
    }
  }
  auto frame = std::make_unique<Frame>();
  frame->reserve(frame_bytes_);
  return frame;
}

FrameRef FramePool::share(std::unique_ptr<Frame> frame) {
  // The deleter holds the pool weakly, so frames still in use do not keep it alive.
  return FrameRef(frame.release(), [pool = weak_from_this()](const Frame* f) {
    auto* owned = const_cast<Frame*>(f);  // created mutable in take(); const only for the readers
    if (auto p = pool.lock())
      p->give_back(owned);
    else
      delete owned;
  });
}

void FramePool::give_back(Frame* frame) {
  std::unique_ptr<Frame> owned(frame);
  owned->clear();  // keeps the capacity
  std::lock_guard lock(mutex_);
  // Past kept_ the buffer is freed by owned, after the lock declared below it is released.
  if (idle_.size() < kept_) idle_.push_back(std::move(owned));
}

}  // namespace capture
