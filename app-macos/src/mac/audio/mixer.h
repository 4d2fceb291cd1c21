// Per-source sample queues and the mixer that sums 10 ms stereo blocks from them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace audio::mixer {

/// Samples in one block: 480 stereo frames, 10 ms at 48000 Hz.
inline constexpr std::size_t kBlockSamples = 960;
/// Most samples a queue holds: 100 ms of stereo at 48000 Hz; older samples are dropped.
inline constexpr std::size_t kQueueCap = 9600;
/// Samples a queue must hold before the mixer takes from it (again): 30 ms.
inline constexpr std::size_t kPrimeSamples = 2880;

using Block = std::array<float, kBlockSamples>;

/// Interleaved stereo samples of one source, in arrival order. Shared between one capture handler (appends)
/// and the mixer (takes); every access holds `mutex`. Never holds more than kQueueCap samples.
struct Queue {
  std::mutex mutex;
  std::deque<float> samples;
};

/// Appends `samples`, then drops the oldest so that at most kQueueCap remain.
void push(Queue& queue, std::span<const float> samples);

/// One queue as the mixer sees it; an input is mixed only once primed.
struct Input {
  std::shared_ptr<Queue> queue;
  bool primed = false;
};

/// Sums one block from every ready input. Used by one thread (the audio clock); the inputs are fixed.
class Mixer {
 public:
  /// One unprimed input per queue, in this order (system audio, then microphone).
  explicit Mixer(std::vector<std::shared_ptr<Queue>> queues);

  /// The next 10 ms: the sum of one block from each primed input, clamped to [-1, 1]; silence when none is
  /// ready. An input primes at kPrimeSamples queued and unprimes when it holds less than a block.
  Block next_block();

 private:
  std::vector<Input> inputs_;
};

/// Each sample as the 4 little-endian bytes of its 32-bit float.
std::vector<std::uint8_t> to_bytes(std::span<const float> samples);

}  // namespace audio::mixer
