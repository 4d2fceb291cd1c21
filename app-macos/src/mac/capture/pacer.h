// The frame pacer: exactly one NV12 frame per frame interval into the video pipe, whether or not the screen
// changed, on a schedule computed from the start instant and the frame number.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "mac/capture/latest_frame.h"
#include "mac/util/thread_clock.h"
#include "core/util/unique_fd.h"

namespace capture {

/// Deadline n: `start` + floor(n x 1,000,000,000 / fps) ns, computed from n alone so rounding never accumulates.
/// REQUIRES: fps >= 1.
util::ThreadClock::time_point frame_deadline(util::ThreadClock::time_point start, std::uint64_t n, std::uint32_t fps);

/// Runs on a plain thread of its own until `stop` is set (looked at after each sleep and after each write) or a
/// write fails (the reader closed the pipe or exited; not reported). For each deadline it writes the slot's
/// newest frame whole, or the black frame while the slot is empty; an overdue deadline is never skipped, so after
/// a stall the frames are written back to back until the schedule is caught up. A write that ends more than one
/// frame period after its deadline counts as late; the running total is stored into `late` after every write.
/// Owns `pipe` and closes it on every return (the reader then sees the end of its video input); fps 0 writes
/// nothing. REQUIRES: SIGPIPE ignored process-wide (util::ignore_sigpipe); `time` outlives the call.
void run_pacer(util::UniqueFd pipe, std::shared_ptr<LatestFrame> slot, std::uint32_t width, std::uint32_t height,
               std::uint32_t fps, util::ThreadClock::time_point start, std::shared_ptr<std::atomic<bool>> stop,
               std::shared_ptr<std::atomic<std::uint64_t>> late,
               util::ThreadClock& time = util::steady_thread_clock());

}  // namespace capture
