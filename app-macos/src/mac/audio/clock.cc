/*
 * Turns a mixer into a paced stream on the calling thread, with the channel's blocking send
 * holding the loop back when the reader is slow.
 */
#include "mac/audio/clock.h"

#include <cstdint>

#include "core/util/thread_name.h"

namespace audio::clock {

void run_clock_from(mixer::Mixer mixer, BlockSender sender, std::shared_ptr<std::atomic<bool>> stop,
                    util::ThreadClock::time_point start, util::ThreadClock& time) {
  util::name_this_thread("audio-clock");
  for (std::uint64_t k = 1; !stop->load(); ++k) {
    // Counting from `start` keeps one late wake-up from delaying later blocks.
    const auto deadline = start + static_cast<std::int64_t>(k) * kBlockInterval;
    if (deadline > time.now()) time.sleep_until(deadline);
    const mixer::Block block = mixer.next_block();
    if (!sender.send(mixer::to_bytes(block))) return;
  }
}

}  // namespace audio::clock
