// Per-thread CPU clocks of this process, and a watch on the video pipe's fill level, for the transmitter bench.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace bench {

/// CPU time of every live thread of this process by thread id, with its name (from the scheduler's clock, in
/// nanoseconds, so short runs are not rounded to ticks).
struct ThreadTimes {
  struct Thread {
    std::string name;
    std::uint64_t ns = 0;
  };
  std::map<pid_t, Thread> threads;
  static ThreadTimes now();
};

/// CPU nanoseconds by thread name spent between `before` and `after` (threads born in between count from 0;
/// threads that ended in between are lost, so take `after` before anything is stopped).
std::map<std::string, std::uint64_t> spent(const ThreadTimes& before, const ThreadTimes& after);

/// The system's side of the scripted machine: thread names that belong to the stand-in, not the product.
bool is_standin(const std::string& thread_name);

/// Watches the video pipe between this process and its FFmpeg child while a stream runs: every 2 ms it reads how
/// many bytes wait in the pipe; a stretch of at least `period` during which they wait and none are taken is
/// FFmpeg not reading. Runs on a thread named "bench-watch".
class PipeWatch {
 public:
  struct Stall {
    double at = 0;       // seconds after the watch started
    double seconds = 0;  // how long FFmpeg took nothing
  };
  explicit PipeWatch(std::chrono::nanoseconds period);
  ~PipeWatch();
  /// Ends the watch and returns the stalls seen.
  std::vector<Stall> finish();
  bool found_pipe() const { return found_.load(); }

 private:
  void run();
  std::chrono::nanoseconds period_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> found_{false};
  std::vector<Stall> stalls_;
  std::thread thread_;
};

}  // namespace bench
