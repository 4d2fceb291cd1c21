// An append-only list of records shared between the service's thread and test threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace devsvc {

/// Records in arrival order, appended by one thread and read or awaited by others. Thread-safe.
template <class T>
class Log {
 public:
  void add(T record) {
    {
      std::lock_guard lock(mu_);
      records_.push_back(std::move(record));
    }
    cv_.notify_all();
  }

  // Copies of the records from index `from` on.
  std::vector<T> since(std::size_t from = 0) const {
    std::lock_guard lock(mu_);
    if (from >= records_.size()) return {};
    return {records_.begin() + static_cast<std::ptrdiff_t>(from), records_.end()};
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return records_.size();
  }

  // The first record from index `from` on that satisfies `pred`, waiting at most `timeout` for it to arrive.
  template <class Pred>
  std::optional<T> wait_for(Pred pred, std::chrono::milliseconds timeout, std::size_t from = 0) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    for (std::size_t i = from;;) {
      for (; i < records_.size(); ++i)
        if (pred(records_[i])) return records_[i];
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && i == records_.size()) return std::nullopt;
    }
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<T> records_;
};

}  // namespace devsvc
