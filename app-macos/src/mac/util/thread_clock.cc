/*
 * Provides the real clock as a thin layer over the standard steady clock, and a manual one for
 * tests. In the manual clock one mutex guards the time, the sleep count and the pending deadline.
 * One condition variable serves both sides: sleepers wait for time to move, `wait_for_sleeps` for
 * a sleeper to arrive.
 */
#include "mac/util/thread_clock.h"

#include <thread>

namespace util {

namespace {

class SteadyThreadClock final : public ThreadClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_until(time_point deadline) override { std::this_thread::sleep_until(deadline); }
};

}  // namespace

ThreadClock& steady_thread_clock() {
  // Never destroyed: a detached thread (the exclusion follower, which the capture does not wait for) may still be
  // sleeping on it while the process exits.
  static auto* clock = new SteadyThreadClock;
  return *clock;
}

ManualThreadClock::time_point ManualThreadClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualThreadClock::sleep_until(time_point deadline) {
  std::unique_lock lock(mutex_);
  ++sleeps_;
  // A deadline already reached is counted but not recorded, so it never passes for a waiting
  // sleeper.
  if (now_ < deadline) sleeping_until_ = deadline;
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= deadline; });
  sleeping_until_.reset();
  changed_.notify_all();
}

void ManualThreadClock::advance(duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  changed_.notify_all();
}

void ManualThreadClock::set(time_point t) {
  std::lock_guard lock(mutex_);
  now_ = t;
  changed_.notify_all();
}

std::optional<ManualThreadClock::time_point> ManualThreadClock::wait_for_sleeps(std::size_t count,
                                                                                std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The count alone is not enough: a sleep that has ended clears its deadline.
  if (!changed_.wait_for(lock, limit, [&] { return sleeps_ >= count && sleeping_until_; })) return std::nullopt;
  return sleeping_until_;
}

std::size_t ManualThreadClock::sleeps() {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace util
