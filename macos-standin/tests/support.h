#pragma once
// Helpers for the layer's own tests: a manual scenario and blocking waits on completion handlers.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "standin/machine.h"
#include "standin/sck.h"
#include "core/util/process.h"

namespace standin::testing {

/// Runs a program to its end and gives its exit code; -1 when it could not start, ended by a signal or was still
/// running after `limit` (then it is killed).
inline int exit_code(const util::SpawnOptions& options, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto child = util::spawn_process(options);
  const auto status = child ? child->wait_for(limit) : std::nullopt;
  return status && status->exited ? status->code : -1;
}

inline machine::Scenario manual_scenario() {
  machine::Scenario s = machine::default_scenario();
  s.delivery = machine::Delivery::manual;
  return s;
}

/// Calls start(completion) and waits (bounded) for the completion's argument.
template <class T, class Start>
T wait_for(Start start) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  start([promise](T value) { promise->set_value(std::move(value)); });
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) throw std::runtime_error("no completion");
  return future.get();
}

inline Result<sck::ShareableContent> content(bool exclude_desktop = false, bool on_screen_only = false) {
  auto promise = std::make_shared<std::promise<Result<sck::ShareableContent>>>();
  auto future = promise->get_future();
  sck::get_shareable_content(exclude_desktop, on_screen_only, [promise](auto c, MaybeError e) {
    if (e) {
      promise->set_value(*e);
    } else {
      promise->set_value(*c);
    }
  });
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) throw std::runtime_error("no content");
  return future.get();
}

inline MaybeError start(sck::Stream& stream) {
  return wait_for<MaybeError>([&](auto done) { stream.start_capture(done); });
}

}  // namespace standin::testing
