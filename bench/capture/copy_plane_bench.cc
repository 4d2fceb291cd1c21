// One frame's worth of plane packing (luma + chroma) at tight and padded strides, against one memcpy of the same
// number of bytes. Run: capture-bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "mac/capture/frame_pool.h"
#include "mac/capture/nv12.h"

namespace {

// A frame's two planes as the capture framework hands them over, rows of `stride` bytes.
struct Planes {
  Planes(std::size_t w, std::size_t h, std::size_t stride)
      : width(w), height(h), stride(stride), luma(stride * h, 16), chroma(stride * (h / 2), 128) {}
  std::size_t width, height, stride;
  std::vector<std::uint8_t> luma, chroma;
};

void pack(const Planes& p, std::vector<std::uint8_t>& out) {
  capture::nv12::copy_plane(p.luma, p.stride, p.width, p.height, out);
  capture::nv12::copy_plane(p.chroma, p.stride, p.width, p.height / 2, out);
}

// Args: width, height, stride padding in bytes (0: tight).
void CopyPlaneReusedBuffer(benchmark::State& state) {
  const Planes p(std::size_t(state.range(0)), std::size_t(state.range(1)), std::size_t(state.range(0) + state.range(2)));
  std::vector<std::uint8_t> out;
  out.reserve(capture::nv12::frame_bytes(p.width, p.height));
  for (auto _ : state) {
    out.clear();
    pack(p, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(capture::nv12::frame_bytes(p.width, p.height)));
}

// A fresh buffer for every frame (page faults on every frame of this size).
void CopyPlaneFreshBuffer(benchmark::State& state) {
  const Planes p(std::size_t(state.range(0)), std::size_t(state.range(1)), std::size_t(state.range(0) + state.range(2)));
  for (auto _ : state) {
    std::vector<std::uint8_t> out;
    out.reserve(capture::nv12::frame_bytes(p.width, p.height));
    pack(p, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(capture::nv12::frame_bytes(p.width, p.height)));
}

// As the frame handler does it: a buffer from its pool, shared and released as the slot and the pacer do.
void CopyPlanePooledBuffer(benchmark::State& state) {
  const Planes p(std::size_t(state.range(0)), std::size_t(state.range(1)), std::size_t(state.range(0) + state.range(2)));
  const auto pool = capture::FramePool::make(capture::nv12::frame_bytes(p.width, p.height));
  for (auto _ : state) {
    auto out = pool->take();
    pack(p, *out);
    benchmark::DoNotOptimize(out->data());
    benchmark::ClobberMemory();
    const capture::FrameRef shared = pool->share(std::move(out));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(capture::nv12::frame_bytes(p.width, p.height)));
}

// The reference: one memcpy of a packed frame's bytes.
void Memcpy(benchmark::State& state) {
  const std::size_t bytes = capture::nv12::frame_bytes(std::size_t(state.range(0)), std::size_t(state.range(1)));
  std::vector<std::uint8_t> src(bytes, 16), dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

// The lower bound for strided planes: one memcpy per row into a buffer that is already the right size.
void MemcpyRows(benchmark::State& state) {
  const Planes p(std::size_t(state.range(0)), std::size_t(state.range(1)), std::size_t(state.range(0) + state.range(2)));
  std::vector<std::uint8_t> out(capture::nv12::frame_bytes(p.width, p.height));
  for (auto _ : state) {
    std::uint8_t* d = out.data();
    for (std::size_t r = 0; r < p.height; ++r, d += p.width) std::memcpy(d, p.luma.data() + r * p.stride, p.width);
    for (std::size_t r = 0; r < p.height / 2; ++r, d += p.width) std::memcpy(d, p.chroma.data() + r * p.stride, p.width);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(out.size()));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{2560, 1440}})
    for (const int pad : {0, 64, 128}) b->Args({w, h, pad});
}

BENCHMARK(CopyPlaneReusedBuffer)->Apply(Sizes)->ArgNames({"w", "h", "pad"})->Unit(benchmark::kMicrosecond);
BENCHMARK(CopyPlanePooledBuffer)->Apply(Sizes)->ArgNames({"w", "h", "pad"})->Unit(benchmark::kMicrosecond);
BENCHMARK(CopyPlaneFreshBuffer)->Apply(Sizes)->ArgNames({"w", "h", "pad"})->Unit(benchmark::kMicrosecond);
BENCHMARK(MemcpyRows)->Apply(Sizes)->ArgNames({"w", "h", "pad"})->Unit(benchmark::kMicrosecond);
BENCHMARK(Memcpy)->Args({1920, 1080})->Args({2560, 1440})->ArgNames({"w", "h"})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
