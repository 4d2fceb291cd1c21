#pragma once
// A thread of the layer's own that any number of callers may end at once.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace standin::dispatch {

/// Holds at most one thread. Its owner signals the thread to end and calls `take` under the owner's own lock, in
/// the same critical section, so no new thread starts between the two; the first caller to take the thread joins
/// it (`Ending::wait`, outside every lock), and a caller that finds it already taken waits until that join has
/// finished. So every ending returns only once the thread has ended, and the thread is joined exactly once. On the
/// thread itself an ending neither joins nor waits for itself: the thread is let go and ends on its own once its
/// caller returns to it.
class OwnedThread {
 public:
  /// What one caller took; `wait` (or destruction) does the joining or the waiting. Move-only.
  class Ending {
   public:
    Ending() = default;
    Ending(Ending&& other) noexcept { *this = std::move(other); }
    Ending& operator=(Ending&& other) noexcept;
    ~Ending() { wait(); }

    /// Joins the thread taken (on that thread itself: lets it go); when none was taken, waits until the joins
    /// in progress at `take` have finished. Once; later calls return at once.
    void wait();

   private:
    friend class OwnedThread;
    OwnedThread* owner_ = nullptr;
    std::thread thread_;
    std::vector<std::thread::id> awaited_;  // joins by other callers in progress at `take`
  };

  OwnedThread() = default;
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  /// REQUIRES: the thread taken and its ending waited for (or none started).
  ~OwnedThread() = default;

  /// Starts `body` as the held thread. REQUIRES: no thread held (none started, or the last one taken).
  template <class F>
  void start(F body) {
    std::lock_guard lock(m_);
    thread_ = std::thread(std::move(body));
  }
  /// Whether a thread is held (started and not yet taken).
  bool holds() const;
  /// Takes the held thread, if any, for the caller's `Ending::wait`.
  [[nodiscard]] Ending take();
  /// On the held thread itself, when it has finished its work with nobody left to join it: lets it go.
  void release_self();

 private:
  void joined(std::thread::id id);

  mutable std::mutex m_;
  std::condition_variable ended_;  // signalled when a join finishes
  std::thread thread_;
  std::vector<std::thread::id> joining_;  // taken threads whose join has not finished
};

}  // namespace standin::dispatch
