// Waiting, bounded, for a platform completion handler that may answer late or never.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace util {

/// Calls `start(deliver)` and waits up to `limit` for the value handed to `deliver`; none on time-out. The
/// shared state outlives the wait, so a late answer is discarded safely. Blocks the calling thread.
template <class T, class Start>
std::optional<T> wait_for_answer(Start start, std::chrono::milliseconds limit) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
  };
  auto answer = std::make_shared<Answer>();
  start([answer](T value) {
    std::lock_guard lock(answer->mutex);
    if (answer->value) return;  // only the first answer counts
    answer->value = std::move(value);
    answer->ready.notify_all();
  });
  std::unique_lock lock(answer->mutex);
  answer->ready.wait_for(lock, limit, [&] { return answer->value.has_value(); });
  return std::move(answer->value);
}

}  // namespace util
