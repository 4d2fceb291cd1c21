// The audio clock: one mixed 10 ms block every 10 ms, on a fixed schedule, into the block channel.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "mac/audio/block_channel.h"
#include "mac/audio/mixer.h"
#include "mac/util/thread_clock.h"

namespace audio::clock {

/// Interval of one block.
inline constexpr std::chrono::milliseconds kBlockInterval{10};

/// Runs on its own plain thread until `stop` is set or the receiver is gone. Block k (k = 1, 2, ...) is due at
/// `start` + k x 10 ms; an overdue block is produced at once (none is skipped), so the stream keeps its timing
/// against the wall clock. `stop` is looked at once per block, before its sleep; a send into a full channel
/// waits. Ending drops the mixer and the sender, which ends the channel. `time` must outlive the call.
void run_clock_from(mixer::Mixer mixer, BlockSender sender, std::shared_ptr<std::atomic<bool>> stop,
                    util::ThreadClock::time_point start, util::ThreadClock& time = util::steady_thread_clock());

}  // namespace audio::clock
