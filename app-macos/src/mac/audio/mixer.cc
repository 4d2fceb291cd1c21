/*
 * Buffers each source in a bounded queue and sums fixed-size blocks from the queues that hold
 * enough. Appending and mixing lock one queue at a time, so a handler waits only while its own
 * queue is being read.
 */
#include "mac/audio/mixer.h"

#include <algorithm>
#include <bit>

namespace audio::mixer {

void push(Queue& queue, std::span<const float> samples) {
  std::lock_guard lock(queue.mutex);
  queue.samples.insert(queue.samples.end(), samples.begin(), samples.end());
  if (queue.samples.size() > kQueueCap) {
    queue.samples.erase(queue.samples.begin(),
                        queue.samples.begin() + static_cast<std::ptrdiff_t>(queue.samples.size() - kQueueCap));
  }
}

Mixer::Mixer(std::vector<std::shared_ptr<Queue>> queues) {
  inputs_.reserve(queues.size());
  for (auto& q : queues) inputs_.push_back(Input{std::move(q), false});
}

Block Mixer::next_block() {
  Block block{};
  for (auto& input : inputs_) {
    std::lock_guard lock(input.queue->mutex);
    auto& samples = input.queue->samples;
    if (!input.primed) {
      // Skipped samples stay queued. Priming at 2880 covers three blocks (2880, 1920, 960) before
      // a queue with no new samples runs short.
      if (samples.size() < kPrimeSamples) continue;
      input.primed = true;
    }
    if (samples.size() < kBlockSamples) {
      input.primed = false;  // ran short: wait for a fresh 30 ms before mixing it again
      continue;
    }
    auto it = samples.begin();
    for (float& s : block) s += *it++;
    samples.erase(samples.begin(), it);
  }
  // Clamped once after all inputs are added: 0.8 + 0.5 becomes 1.0, while 0.8 + 0.5 - 0.4 stays
  // 0.9.
  for (float& s : block) s = std::clamp(s, -1.0f, 1.0f);
  return block;
}

std::vector<std::uint8_t> to_bytes(std::span<const float> samples) {
  std::vector<std::uint8_t> out(samples.size() * 4);
  std::size_t i = 0;
  for (float s : samples) {
    const auto bits = std::bit_cast<std::uint32_t>(s);
    // Lowest byte first: 1.0f is 0x3F800000 and gives 00 00 80 3F.
    for (int b = 0; b < 4; ++b) out[i++] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

}  // namespace audio::mixer
