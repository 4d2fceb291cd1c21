#pragma once
// Threads that stand in for the system's dispatch queues.
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace standin::dispatch {

/// One thread running tasks one after another in submission order. Destruction runs what is queued and
/// joins; destroyed from its own thread (a task dropped the last owner), the thread is detached instead and
/// ends after its queue.
class SerialQueue {
 public:
  explicit SerialQueue(std::string name);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(std::function<void()> task);
  /// Waits until every task posted before has run; returns at once on the queue's own thread.
  void flush();
  /// Tasks posted and not yet finished.
  std::size_t pending() const;
  bool on_queue() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

/// Runs a completion handler on a pool thread (the pool grows so a blocked handler never starves another).
void run_completion(std::function<void()> task);

}  // namespace standin::dispatch
