// Per 10 ms block: both capture handlers append a block's worth, the mixer sums one block, the clock converts
// it to bytes. The figure to compare is the time per iteration against 10 ms (aim: at most 1 %, 100 us).
#include <benchmark/benchmark.h>

#include <vector>

#include "mac/audio/mixer.h"

namespace {

using audio::mixer::kBlockSamples;

void BM_MixTwoSourcesPerBlock(benchmark::State& state) {
  auto system = std::make_shared<audio::mixer::Queue>();
  auto mic = std::make_shared<audio::mixer::Queue>();
  audio::mixer::Mixer mixer({system, mic});
  const std::vector<float> chunk(kBlockSamples, 0.25f);
  for (auto* q : {system.get(), mic.get()}) audio::mixer::push(*q, std::vector<float>(3 * kBlockSamples, 0.25f));
  for (auto _ : state) {
    audio::mixer::push(*system, chunk);
    audio::mixer::push(*mic, chunk);
    const auto block = mixer.next_block();
    auto bytes = audio::mixer::to_bytes(block);
    benchmark::DoNotOptimize(bytes.data());
  }
  // Seconds per iteration x 10^4 = percent of a 10 ms block.
  state.counters["pct_of_block"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-4,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MixTwoSourcesPerBlock);

}  // namespace

BENCHMARK_MAIN();
