// Whether the microphone may be captured, and opening a stream that falls back to going without it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/util/result.h"

namespace audio::mic {

/// How long the user has to answer the system's microphone question.
inline constexpr std::chrono::seconds kAnswerLimit{120};

/// Whether the microphone may be captured: authorised yes, restricted or denied no; while undetermined the
/// system asks and the answer (none within `limit`: no) decides. Blocks; run it on the blocking pool.
bool permitted(std::chrono::milliseconds limit = kAnswerLimit);

/// The warning joining the stream's warnings when it had to go without the microphone.
std::string unavailable(const std::string& error);

/// What was opened, with the warning when the microphone had to be left out.
template <class T>
using Opened = std::pair<T, std::optional<std::string>>;

/// Calls `open(microphone)`; when that fails with the microphone wanted, calls `open(false)` and, on success,
/// adds the "Microphone unavailable" warning with the first error. A failure returns the last error.
template <class T>
util::Result<Opened<T>> fallback(bool microphone, const std::function<util::Result<T>(bool)>& open) {
  auto first = open(microphone);
  if (first) return Opened<T>{std::move(first).value(), std::nullopt};
  if (!microphone) return util::err(std::move(first).error());
  auto second = open(false);
  if (!second) return util::err(std::move(second).error());
  return Opened<T>{std::move(second).value(), unavailable(first.error())};
}

}  // namespace audio::mic
