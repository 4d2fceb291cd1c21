// The time source of the media threads (audio clock, frame pacer), replaceable in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace util {

/// What a plain media thread needs of time: the current instant and a sleep until a deadline. Implementations
/// are shared by the threads that use them and safe to call from any thread.
class ThreadClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~ThreadClock() = default;
  virtual time_point now() = 0;
  /// Returns at `deadline` or later (at once when it has passed).
  virtual void sleep_until(time_point deadline) = 0;
};

/// The real monotonic clock; one process-wide instance, never destroyed.
ThreadClock& steady_thread_clock();

/// A clock that moves only when told to. `sleep_until` blocks until `advance` or `set` reaches the deadline;
/// tests use `wait_for_sleeps` to know that a thread has arrived at its next sleep. Meant for one sleeping thread
/// at a time.
class ManualThreadClock final : public ThreadClock {
 public:
  explicit ManualThreadClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start) {}

  time_point now() override;
  void sleep_until(time_point deadline) override;

  void advance(duration d);
  void set(time_point t);

  /// Blocks (bounded by `limit` of real time) until `count` sleeps in total have begun and one of them is
  /// still waiting; returns that sleeper's deadline, or none on time-out.
  std::optional<time_point> wait_for_sleeps(std::size_t count,
                                            std::chrono::milliseconds limit = std::chrono::seconds(5));

  /// How many sleeps have begun (sleeps whose deadline had already passed included).
  std::size_t sleeps();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  time_point now_;
  std::size_t sleeps_ = 0;
  std::optional<time_point> sleeping_until_;
};

}  // namespace util
