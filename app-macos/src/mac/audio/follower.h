// The exclusion follower thread: keeps a running audio stream's content filter in step with the exclusion
// list and the running applications, and publishes the warnings list.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "mac/audio/exclusions.h"
#include "core/runtime/watch.h"
#include "standin/sck.h"
#include "mac/util/thread_clock.h"

namespace audio::exclusions {

/// One tick of the follower.
inline constexpr std::chrono::milliseconds kTick{250};
/// Every this many ticks the follower acts even without a change of the list (applications start and quit).
inline constexpr unsigned kRecheckTicks = 8;

/// Everything one follower thread owns or shares.
struct Follow {
  Follower follower;
  standin::sck::Display display;  // the display whose filter the stream uses
  Warnings base;                  // the warnings that always lead the list
  runtime::WatchSender<Warnings> warnings;
  std::shared_ptr<standin::sck::Stream> stream;
  std::shared_ptr<std::atomic<bool>> stop;
  runtime::WatchReceiver<List> exclusions;
  std::shared_ptr<util::ThreadClock> time;
};

/// Runs the follower on the calling (plain) thread until the stop flag is set, looked at before the first tick
/// and after every tick. A tick sleeps 250 ms, then acts when the exclusion list changed or on every 8th tick.
/// Ending drops the warnings sender and the thread's reference to the stream.
void follow(Follow f);

}  // namespace audio::exclusions
