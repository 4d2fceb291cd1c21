// Waiting in a test for something another thread or process does: the condition is checked again and again and
// the wait ends as soon as it holds. The limit only keeps a regression from hanging the run; it is generous, so
// that a busy machine, slow as it may be, never reaches it while the code under test is sound.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

inline constexpr std::chrono::milliseconds kPatience{30000};

/// The same for a whole program at work: processes started, the real FFmpeg probed and encoding in real time. With
/// every core taken several times over, a start that takes 3 s on a quiet machine was seen to take more than 30.
inline constexpr std::chrono::milliseconds kEndToEndPatience{120000};

/// Checks `done` every `period` until it holds (true) or `limit` of real time has passed (false, after one
/// last check).
template <class Done>
bool poll_until(Done&& done, std::chrono::milliseconds limit = kPatience,
                std::chrono::milliseconds period = std::chrono::milliseconds(2)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return done();
    std::this_thread::sleep_for(period);
  }
  return true;
}

}  // namespace test_support
