/*
 * Turns the system's microphone authorization into yes or no, asking and waiting while it is
 * undetermined, and words the warning for a stream that goes without the microphone.
 */
#include "mac/audio/mic.h"

#include <fmt/format.h>

#include "standin/av.h"
#include "mac/util/completion.h"

namespace audio::mic {

namespace av = standin::av;

namespace {
constexpr long kNotDetermined = 0;
constexpr long kAuthorized = 3;
}  // namespace

bool permitted(std::chrono::milliseconds limit) {
  const auto audio = av::media_type_audio();
  if (!audio) return false;
  const long status = av::authorization_status(*audio);
  if (status != kNotDetermined) return status == kAuthorized;
  const auto granted =
      util::wait_for_answer<bool>([&](auto deliver) { av::request_access(*audio, deliver); }, limit);
  // No answer within the limit counts as a refusal.
  return granted.value_or(false);
}

std::string unavailable(const std::string& error) {
  return fmt::format("Microphone unavailable ({}): the stream goes without it", error);
}

}  // namespace audio::mic
