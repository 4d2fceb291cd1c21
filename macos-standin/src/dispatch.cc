#include "dispatch.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>

namespace standin::dispatch {
namespace {

// A handler's exception must not end the process from a layer thread; it is reported and dropped.
void run_guarded(const std::function<void()>& task, const char* where) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "standin: %s: handler threw: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "standin: %s: handler threw\n", where);
  }
}

}  // namespace

struct SerialQueue::State {
  std::string name;
  mutable std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  std::size_t running = 0;  // 1 while a task runs
  std::uint64_t posted = 0;
  std::uint64_t finished = 0;
  bool closing = false;
};

SerialQueue::SerialQueue(std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  std::shared_ptr<State> s = state_;
  thread_ = std::thread([s] {
    pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
    std::unique_lock lock(s->m);
    for (;;) {
      s->cv.wait(lock, [&] { return s->closing || !s->tasks.empty(); });
      if (s->tasks.empty()) return;
      auto task = std::move(s->tasks.front());
      s->tasks.pop_front();
      s->running = 1;
      lock.unlock();
      run_guarded(task, s->name.c_str());
      task = nullptr;  // captured owners go before the count says the task is done
      lock.lock();
      s->running = 0;
      ++s->finished;
      s->cv.notify_all();
    }
  });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(state_->m);
    state_->closing = true;
  }
  state_->cv.notify_all();
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SerialQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(state_->m);
    state_->tasks.push_back(std::move(task));
    ++state_->posted;
  }
  state_->cv.notify_all();
}

void SerialQueue::flush() {
  if (on_queue()) return;
  std::unique_lock lock(state_->m);
  const std::uint64_t target = state_->posted;
  state_->cv.wait(lock, [&] { return state_->finished >= target; });
}

std::size_t SerialQueue::pending() const {
  std::lock_guard lock(state_->m);
  return state_->tasks.size() + state_->running;
}

bool SerialQueue::on_queue() const { return std::this_thread::get_id() == thread_.get_id(); }

namespace {

/// Completion threads: idle workers take tasks; a task that finds none idle starts another worker. Never
/// destroyed: callers on their own threads may still post while the process exits.
class Pool {
 public:
  void post(std::function<void()> task) {
    std::lock_guard lock(m_);
    tasks_.push_back(std::move(task));
    if (idle_ < tasks_.size()) {
      std::thread([this] { work(); }).detach();  // the pool is never destroyed
    }
    cv_.notify_one();
  }

 private:
  void work() {
    pthread_setname_np(pthread_self(), "standin-done");
    std::unique_lock lock(m_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return !tasks_.empty(); });
      --idle_;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      run_guarded(task, "completion");
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
};

}  // namespace

void run_completion(std::function<void()> task) {
  static Pool* pool = new Pool;  // lives until the process ends, like the system's own completion threads
  pool->post(std::move(task));
}

}  // namespace standin::dispatch
