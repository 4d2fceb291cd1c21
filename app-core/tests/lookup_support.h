// A stand-in name lookup for tests of deadlines: it holds every call until released, then answers 127.0.0.1.
#pragma once

#include "core/runtime/lookup.h"
#include "test_support/poll.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace lookup_test {

/// Install `fn()` with runtime::set_lookup. Lookups block on their own threads until `release`; the destructor
/// releases them, so no lookup thread outlives the test. Counts are safe to read from any thread.
class HeldLookup {
 public:
  ~HeldLookup() { release(); }

  runtime::LookupFn fn() const {
    return [s = s_](const std::string&, const std::string& service) -> runtime::Lookup {
      std::unique_lock lock(s->mu);
      ++s->entered;
      s->changed.notify_all();
      s->changed.wait(lock, [&] { return s->released; });
      ++s->returned;
      s->changed.notify_all();
      return runtime::Endpoints{{boost::asio::ip::make_address_v4("127.0.0.1"),
                                 static_cast<unsigned short>(std::stoi(service))}};
    };
  }

  void release() {
    std::lock_guard lock(s_->mu);
    s_->released = true;
    s_->changed.notify_all();
  }

  bool has_entered(int n) const {
    std::lock_guard lock(s_->mu);
    return s_->entered >= n;
  }

  // Waits (at most the shared patience of real time) until `n` lookups have started / returned.
  bool entered(int n) const { return wait([&] { return s_->entered >= n; }); }
  bool returned(int n) const { return wait([&] { return s_->returned >= n; }); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    bool released = false;
    int entered = 0;
    int returned = 0;
  };

  template <class Pred>
  bool wait(Pred pred) const {
    std::unique_lock lock(s_->mu);
    return s_->changed.wait_for(lock, test_support::kPatience, pred);
  }

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace lookup_test
