// Parking of asynchronous waits on a shared, mutex-guarded state (channels, watches, tasks, the manual clock).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/append.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace runtime::detail {

namespace net = boost::asio;
using error_code = boost::system::error_code;

template <class Handler, class = void>
struct has_executor : std::true_type {};
template <class Handler>
struct has_executor<Handler,
                    std::void_t<typename net::associated_executor<Handler>::asio_associated_executor_is_unspecialised>>
    : std::false_type {};

/// The executor a parked handler resumes on: its own associated one. A handler without one (which would resume
/// on the system executor, in parallel with its task) is refused at compile time: bind it with bind_executor.
template <class Handler>
net::any_io_executor executor_of(const Handler& handler) {
  static_assert(has_executor<Handler>::value, "the handler must have an associated executor");
  return net::get_associated_executor(handler);
}

/// Waits parked on one state until the state changes. Not locked itself: every member must be called with the
/// owner's mutex held. A parked wait is a never-expiring asio timer, so asio owns the handler: it resumes on the
/// handler's executor, keeps its io_context running, and is destroyed with the io_context if never woken.
class ParkingLot {
 public:
  using Key = std::chrono::steady_clock::time_point;

  // Parks `handler` (signature void(error_code)); `ex` is its executor. It completes with success once woken, or
  // with operation_aborted when its cancellation slot fires first. `owner` keeps the state holding this lot and
  // `mu` alive until then.
  template <class Handler>
  void park(std::shared_ptr<void> owner, std::mutex& mu, net::any_io_executor ex, Handler handler, Key key = {}) {
    auto parked = std::make_shared<Parked>(ex, key);
    entries_.push_back(parked);
    auto slot = net::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<Cancel>(Cancel{owner, &mu, this, parked});
    parked->timer.async_wait(
        net::bind_executor(ex, Resume<Handler>{std::move(owner), &mu, this, parked, std::move(handler)}));
  }

  // Wakes every parked wait.
  void wake_all() {
    for (auto& p : entries_) p->timer.cancel();
    entries_.clear();
  }

  // Wakes the waits whose key is at or before `now`, earliest key first.
  void wake_due(Key now) {
    std::stable_sort(entries_.begin(), entries_.end(), [](auto& a, auto& b) { return a->key < b->key; });
    auto end = std::find_if(entries_.begin(), entries_.end(), [now](auto& p) { return p->key > now; });
    for (auto it = entries_.begin(); it != end; ++it) (*it)->timer.cancel();
    entries_.erase(entries_.begin(), end);
  }

  std::size_t size() const { return entries_.size(); }

  // The keys of the parked waits, smallest first.
  std::vector<Key> keys() const {
    std::vector<Key> out;
    out.reserve(entries_.size());
    for (const auto& p : entries_) out.push_back(p->key);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  struct Parked {
    Parked(net::any_io_executor ex, Key k) : timer(ex, net::steady_timer::time_point::max()), key(k) {}
    net::steady_timer timer;
    Key key;
    bool aborted = false;
  };

  // Removes `p` if still parked; true when it was (so it was not woken).
  bool unpark(const std::shared_ptr<Parked>& p) {
    auto it = std::find(entries_.begin(), entries_.end(), p);
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
  }

  struct Cancel {
    std::shared_ptr<void> owner;
    std::mutex* mu;
    ParkingLot* lot;
    std::shared_ptr<Parked> parked;
    void operator()(net::cancellation_type_t) {
      std::lock_guard lock(*mu);
      if (!lot->unpark(parked)) return;
      parked->aborted = true;
      parked->timer.cancel();
    }
  };

  template <class Handler>
  struct Resume {
    std::shared_ptr<void> owner;
    std::mutex* mu;
    ParkingLot* lot;
    std::shared_ptr<Parked> parked;
    Handler handler;
    bool done = false;

    Resume(std::shared_ptr<void> o, std::mutex* m, ParkingLot* l, std::shared_ptr<Parked> p, Handler h)
        : owner(std::move(o)), mu(m), lot(l), parked(std::move(p)), handler(std::move(h)) {}
    Resume(Resume&& other) noexcept
        : owner(std::move(other.owner)), mu(other.mu), lot(other.lot), parked(std::move(other.parked)),
          handler(std::move(other.handler)), done(other.done) {
      other.done = true;
    }
    Resume& operator=(Resume&&) = delete;

    // Destroyed unrun (the io_context is going away): leave the lot consistent.
    ~Resume() {
      if (done || !owner) return;
      std::lock_guard lock(*mu);
      lot->unpark(parked);
    }

    void operator()(error_code) {
      done = true;
      bool aborted;
      {
        std::lock_guard lock(*mu);
        aborted = parked->aborted;
      }
      net::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(aborted ? error_code(net::error::operation_aborted) : error_code());
    }
  };

  std::vector<std::shared_ptr<Parked>> entries_;
};

// Completes `handler` with success from its executor `ex`, never inline.
template <class Handler>
void complete_soon(const net::any_io_executor& ex, Handler handler) {
  net::post(ex, net::append(std::move(handler), error_code()));
}

/// Initiation shared by the states below: complete at once when `ready(state)` holds, otherwise park.
template <class State, class Ready>
struct ParkUnless {
  std::shared_ptr<State> state;
  Ready ready;
  ParkingLot::Key key{};

  template <class Handler>
  void operator()(Handler handler) {
    auto ex = executor_of(handler);
    (*this)(std::move(ex), std::move(handler));
  }

  template <class Handler>
  void operator()(net::any_io_executor ex, Handler handler) {
    std::unique_lock lock(state->mu);
    if (ready(*state)) {
      lock.unlock();
      complete_soon(ex, std::move(handler));
      return;
    }
    state->lot.park(state, state->mu, std::move(ex), std::move(handler), key);
  }
};

// Asynchronous wait (signature void(error_code)) until `ready(state)` holds under the state's mutex, or until the
// state's lot is woken. REQUIRES: State has members `std::mutex mu` and `ParkingLot lot`.
template <class State, class Ready, class Token>
auto async_park(std::shared_ptr<State> state, Ready ready, Token&& token, ParkingLot::Key key = {}) {
  return net::async_initiate<Token, void(error_code)>(
      [](auto handler, ParkUnless<State, Ready> init) { init(std::move(handler)); }, token,
      ParkUnless<State, Ready>{std::move(state), std::move(ready), key});
}

/// A state that never becomes ready: a wait on it ends only by cancellation.
struct Never {
  std::mutex mu;
  ParkingLot lot;
};

template <class Handler>
void park_forever(Handler handler) {
  auto never = std::make_shared<Never>();
  auto ex = executor_of(handler);
  std::lock_guard lock(never->mu);
  never->lot.park(never, never->mu, std::move(ex), std::move(handler));
}

}  // namespace runtime::detail
