/*
 * Runs the core step on a detached thread and keeps its end state in a block that both threads
 * hold by shared_ptr, so either may go away first. The thread stores the state under the mutex and
 * wakes the waiter; the main thread reads it with a bounded wait.
 */
#include "mac/window/core.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/util/thread_name.h"
#include "mac/failure.h"

namespace window {

struct CoreThread::Shared {
  std::mutex m;
  std::condition_variable changed;
  CoreState state{CoreState::Kind::running, 0};
};

int exit_code(const CoreState& state) { return state.kind == CoreState::Kind::finished ? state.code : 1; }

CoreThread CoreThread::start(std::function<int()> step, std::function<void()> done) {
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, step = std::move(step), done = std::move(done)] {
      util::name_this_thread("core");
      // Stays as it is when `step` throws, since the assignment below is then not reached.
      CoreState end{CoreState::Kind::failed, 1};
      try {
        end = {CoreState::Kind::finished, step()};
      } catch (...) {
        failure::report(failure::text_of(std::current_exception()));
      }
      if (done) done();
      {
        std::lock_guard lock(shared->m);
        shared->state = end;
      }
      shared->changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    failure::stop("core thread");
  }
  return CoreThread(std::move(shared));
}

CoreState CoreThread::state(std::chrono::milliseconds grace) const {
  std::unique_lock lock(shared_->m);
  // The predicate is tested before sleeping, so a thread that has already ended costs no wait.
  shared_->changed.wait_for(lock, grace, [&] { return shared_->state.kind != CoreState::Kind::running; });
  return shared_->state;
}

}  // namespace window
