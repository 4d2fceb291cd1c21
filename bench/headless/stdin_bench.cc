// The headless reader over a pipe: one line of the given length (MiB), written by a plain thread in one go and
// read in the reader's 8 KiB blocks until its line end, then a short one; a line within the reader's limit is
// queued whole, a longer one is read past and dropped. Run by hand: build/bench/headless/headless-bench.
#include "core/headless/stdin.h"

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <thread>

namespace {

void OneLongLine(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
  const std::string line = std::string(bytes, 'x') + "\nnext\n";
  const bool kept = bytes <= headless::kMaxLineBytes;
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    headless::Stdin in([](std::string_view) {});
    std::thread writer([&line, fd = fds[1]] {
      for (std::size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    in.reading(fds[0]);
    writer.join();
    ::close(fds[0]);
    if (kept) {
      const auto got = in.next_line();
      if (!got || got->size() != bytes) state.SkipWithError("the line did not arrive whole");
    }
    if (in.next_line() != "next") state.SkipWithError("the line after it did not arrive");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(OneLongLine)->Arg(1)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
