// Channel and select costs: items moved from a plain thread into a task, and select passes over ready inputs.
#include "core/runtime/runtime.h"
#include "core/runtime/select.h"

#include <benchmark/benchmark.h>

#include <thread>

namespace {

namespace net = boost::asio;

net::awaitable<long> drain(runtime::Receiver<long> rx) {
  long sum = 0;
  while (auto v = co_await rx.recv()) sum += *v;
  co_return sum;
}

// One plain thread sends, one task receives (waking when the channel runs dry).
void ChannelFromPlainThread(benchmark::State& state) {
  runtime::Runtime rt(1, 1);
  const long n = state.range(0);
  for (auto _ : state) {
    auto [tx, rx] = runtime::unbounded<long>();
    std::thread producer([tx = std::move(tx), n] {
      for (long i = 0; i < n; ++i) tx.send(i);
    });
    benchmark::DoNotOptimize(rt.block_on(drain(std::move(rx))));
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(ChannelFromPlainThread)->Arg(100000)->UseRealTime();

net::awaitable<void> select_passes(runtime::Receiver<int>& a, runtime::Receiver<int>& b, runtime::Interval& iv,
                                   long passes) {
  for (long i = 0; i < passes; ++i) {
    auto r = co_await runtime::select(runtime::recv(a), runtime::recv(b), runtime::tick(iv));
    benchmark::DoNotOptimize(r);
  }
}

// Select passes that find a ready item at once (no waiting).
void SelectReady(benchmark::State& state) {
  runtime::Runtime rt(1, 1);
  runtime::ManualClock clock;
  runtime::Interval iv(clock, std::chrono::hours(1), runtime::MissedTicks::Burst);
  iv.try_tick();
  auto [atx, arx] = runtime::unbounded<int>();
  auto [btx, brx] = runtime::unbounded<int>();
  const long n = state.range(0);
  for (auto _ : state) {
    for (long i = 0; i < n; ++i) atx.send(1);
    rt.block_on(select_passes(arx, brx, iv, n));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(SelectReady)->Arg(100000)->UseRealTime();

net::awaitable<void> ping(runtime::Receiver<int>& in, runtime::Sender<int> out, runtime::Receiver<int>& never,
                          long rounds) {
  for (long i = 0; i < rounds; ++i) {
    auto r = co_await runtime::select(runtime::recv(in), runtime::recv(never));
    out.send(std::get<0>(r));
  }
}

// Two tasks bounce an item; every select pass parks and is woken.
void SelectWakeRoundTrip(benchmark::State& state) {
  runtime::Runtime rt(2, 1);
  const long n = state.range(0);
  for (auto _ : state) {
    auto [atx, arx] = runtime::unbounded<int>();
    auto [btx, brx] = runtime::unbounded<int>();
    auto [ntx, nrx] = runtime::unbounded<int>();
    auto [mtx, mrx] = runtime::unbounded<int>();
    auto other = runtime::spawn(rt.executor(), ping(brx, atx, mrx, n));
    btx.send(0);
    rt.block_on(ping(arx, btx, nrx, n));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(SelectWakeRoundTrip)->Arg(20000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
