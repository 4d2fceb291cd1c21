/*
 * Feeds the video pipe at a fixed rate: run_pacer sleeps until the instant frame_deadline gives,
 * takes the slot's current frame or black, and hands it to write_all.
 */
#include "mac/capture/pacer.h"

#include <cerrno>
#include <unistd.h>

#include "mac/capture/nv12.h"
#include "core/util/thread_name.h"

namespace capture {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// Writes all of `bytes`, retrying partial and interrupted writes; false on any other error.
bool write_all(int fd, const Frame& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too: retrying without progress could loop for ever.
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

}  // namespace

// For example, n = 31 at 30 fps is 1 s plus 1e9 / 30 ns, so 1,033,333,333 ns after start.
util::ThreadClock::time_point frame_deadline(util::ThreadClock::time_point start, std::uint64_t n, std::uint32_t fps) {
  // Split n into whole seconds and a remainder so that n x 1e9 cannot overflow.
  const std::uint64_t ns = n / fps * kNanosPerSecond + n % fps * kNanosPerSecond / fps;
  return start + std::chrono::nanoseconds(ns);
}

void run_pacer(util::UniqueFd pipe, std::shared_ptr<LatestFrame> slot, std::uint32_t width, std::uint32_t height,
               std::uint32_t fps, util::ThreadClock::time_point start, std::shared_ptr<std::atomic<bool>> stop,
               std::shared_ptr<std::atomic<std::uint64_t>> late, util::ThreadClock& time) {
  util::name_this_thread("pacer");
  const Frame black = nv12::black(width, height);
  // The zero check must come before the divisions by fps below.
  if (fps == 0 || stop->load()) return;
  const std::chrono::nanoseconds period(kNanosPerSecond / fps);
  std::uint64_t late_total = 0;
  for (std::uint64_t n = 0;; ++n) {
    const auto deadline = frame_deadline(start, n, fps);
    if (deadline > time.now()) time.sleep_until(deadline);
    if (stop->load()) return;
    // This reference keeps the frame alive during the write, even if the slot is given a newer
    // one.
    const FrameRef frame = slot->get();
    if (!write_all(pipe.get(), frame ? *frame : black)) return;
    // At 50 fps the period is 20 ms: a write ending 25 ms after its deadline is late, one ending
    // at exactly 20 ms is not.
    if (time.now() - deadline > period) ++late_total;
    late->store(late_total);
    if (stop->load()) return;
  }
}

}  // namespace capture
