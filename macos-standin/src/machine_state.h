#pragma once
// The machine's shared state, for the layer's own sources.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <mutex>
#include <vector>

#include "standin/machine.h"

namespace standin::machine::detail {

struct State {
  std::mutex m;
  Scenario scenario;
  std::vector<Record> journal;
  std::vector<std::weak_ptr<sck::Stream::Impl>> streams;
  std::vector<std::pair<HeldAnswer, std::function<void()>>> held;  // answers a fault holds back
};
State& state();

/// Runs f on the scenario under the machine's lock and returns its result; f must not call the machine.
template <class F>
auto with_scenario(F&& f) {
  State& s = state();
  std::lock_guard lock(s.m);
  return f(s.scenario);
}

/// Takes one from a fault counter; true when the fault fires.
inline bool take(int& counter) {
  if (counter <= 0) return false;
  --counter;
  return true;
}

/// Runs `deliver` (a completion handler's call) on a completion thread, or, when the `hold` counter of `Faults`
/// fires (none: never), holds it back as `what` until `release_held_answers`. Throws std::system_error when
/// `Faults::answer_thread_failures` fires.
void answer(int Faults::*hold, std::string what, std::function<void()> deliver);

void register_stream(const std::shared_ptr<sck::Stream::Impl>& stream);
std::vector<std::shared_ptr<sck::Stream::Impl>> live_streams();

/// The built-in tone of a sound process.
double tone_of(const SoundProcessSpec& p);

}  // namespace standin::machine::detail
