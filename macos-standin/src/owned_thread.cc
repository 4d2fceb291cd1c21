#include "owned_thread.h"

#include <algorithm>
#include <iterator>

namespace standin::dispatch {

OwnedThread::Ending& OwnedThread::Ending::operator=(Ending&& other) noexcept {
  if (this != &other) {
    wait();
    owner_ = std::exchange(other.owner_, nullptr);
    thread_ = std::move(other.thread_);
    awaited_ = std::move(other.awaited_);
  }
  return *this;
}

void OwnedThread::Ending::wait() {
  OwnedThread* owner = std::exchange(owner_, nullptr);
  if (!owner) return;
  if (thread_.joinable()) {
    const auto id = thread_.get_id();
    if (id == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
    owner->joined(id);
    return;
  }
  std::unique_lock lock(owner->m_);
  owner->ended_.wait(lock, [&] {
    return std::none_of(awaited_.begin(), awaited_.end(), [&](auto id) {
      return std::find(owner->joining_.begin(), owner->joining_.end(), id) != owner->joining_.end();
    });
  });
}

bool OwnedThread::holds() const {
  std::lock_guard lock(m_);
  return thread_.joinable();
}

OwnedThread::Ending OwnedThread::take() {
  Ending ending;
  ending.owner_ = this;
  std::lock_guard lock(m_);
  if (thread_.joinable()) {
    ending.thread_ = std::move(thread_);
    joining_.push_back(ending.thread_.get_id());
  } else {
    // A thread being joined never waits for its own join: that would wait for itself.
    std::copy_if(joining_.begin(), joining_.end(), std::back_inserter(ending.awaited_),
                 [](auto id) { return id != std::this_thread::get_id(); });
  }
  return ending;
}

void OwnedThread::release_self() {
  std::lock_guard lock(m_);
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) thread_.detach();
}

void OwnedThread::joined(std::thread::id id) {
  // Signalled under the lock: a waiter that wakes may destroy the owner as soon as the lock is free.
  std::lock_guard lock(m_);
  joining_.erase(std::find(joining_.begin(), joining_.end(), id));
  ended_.notify_all();
}

}  // namespace standin::dispatch
