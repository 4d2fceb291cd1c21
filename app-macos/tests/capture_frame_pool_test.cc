// Reused frame buffers: a buffer comes back only when nobody holds its frame, and frames may outlive the pool.
#include "mac/capture/frame_pool.h"

#include <gtest/gtest.h>

#include "test_support/bounded_thread.h"
#include "test_support/poll.h"

namespace {

using capture::FramePool;

TEST(FramePool, ABufferReturnsOnlyAfterTheSlotAndThePacerLetGoOfIt) {
  const auto pool = FramePool::make(1000);
  auto first = pool->take();
  EXPECT_TRUE(first->empty());
  EXPECT_GE(first->capacity(), 1000u);
  first->assign(1000, 7);
  const std::uint8_t* memory = first->data();
  capture::FrameRef in_slot = pool->share(std::move(first));
  capture::FrameRef in_pacer = in_slot;

  const auto other = pool->take();
  EXPECT_NE(other->data(), memory) << "a frame still held is never handed out again";
  in_slot.reset();
  EXPECT_EQ((*in_pacer)[999], 7) << "the pacer's reference keeps the bytes";
  test_support::BoundedThread([held = std::move(in_pacer)]() mutable { held.reset(); }, "the releasing thread")
      .join_within(test_support::kPatience);  // released on another thread

  const auto again = pool->take();
  EXPECT_EQ(again->data(), memory) << "the released buffer is reused";
  EXPECT_TRUE(again->empty()) << "and comes back empty";
  EXPECT_GE(again->capacity(), 1000u);
}

TEST(FramePool, KeepsAtMostItsIdleBuffersAndFramesOutliveThePool) {
  auto pool = FramePool::make(64, 2);
  std::vector<capture::FrameRef> frames;
  for (int i = 0; i < 4; ++i) {
    auto f = pool->take();
    f->resize(1000);  // grown past what the pool reserves, so reused buffers can be told from fresh ones
    frames.push_back(pool->share(std::move(f)));
  }
  frames.clear();  // four come back, two are kept
  const auto a = pool->take(), b = pool->take(), c = pool->take();
  EXPECT_GE(a->capacity(), 1000u);
  EXPECT_GE(b->capacity(), 1000u);
  EXPECT_LT(c->capacity(), 1000u) << "a third buffer was kept";

  capture::FrameRef late = pool->share(pool->take());
  pool.reset();
  late.reset();  // the pool is gone: the buffer is freed (the sanitizer build checks that nothing leaks)
}

}  // namespace
