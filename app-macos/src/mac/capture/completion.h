// Waiting for the capture framework's completion handlers: one bound and one message for an answer that never came.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "standin/error.h"
#include "mac/util/completion.h"

namespace capture {

// The framework answers in milliseconds; a missing answer must not hold a worker thread for ever.
inline constexpr std::chrono::seconds kAnswerLimit{30};
inline constexpr const char* kNoAnswer = "The capture framework did not answer in time";

/// Calls `start(done)` and waits up to kAnswerLimit for the completion's optional error; none when the framework
/// did not answer. Blocks the calling thread.
template <class Start>
std::optional<standin::MaybeError> wait_for_completion(Start start) {
  return util::wait_for_answer<standin::MaybeError>(std::move(start), kAnswerLimit);
}

}  // namespace capture
