/*
 * Answers microphone permission queries from the scenario and plays out the access prompt. Both
 * work on the same stored permission, so an answered prompt shows in later status queries.
 * Completions run on a pool thread, not inside the call.
 */
#include "standin/av.h"

#include "dispatch.h"
#include "machine_state.h"

namespace standin::av {

using machine::AuthStatus;
using machine::detail::with_scenario;

namespace {
constexpr const char* kAudio = "soun";
}

std::optional<std::string> media_type_audio() {
  if (!with_scenario([](machine::Scenario& s) { return s.permissions.audio_media_type; })) return std::nullopt;
  return std::string(kAudio);
}

long authorization_status(const std::string& media_type) {
  // Other media types look undetermined, yet a request for them is refused without changing
  // anything.
  if (media_type != kAudio) return long(AuthStatus::not_determined);
  return long(with_scenario([](machine::Scenario& s) { return s.permissions.microphone; }));
}

void request_access(const std::string& media_type, std::function<void(bool)> completion) {
  machine::note("microphone_access_request", {media_type});
  // The system asks only while undetermined; the answer is remembered as the new status.
  auto answer = with_scenario([&](machine::Scenario& s) -> std::optional<bool> {
    if (media_type != kAudio) return false;
    if (s.permissions.microphone != AuthStatus::not_determined)
      return s.permissions.microphone == AuthStatus::authorized;
    // Granting or denying settles the status, so later requests repeat that result without looking
    // at the scripted answer again.
    switch (s.permissions.microphone_answer) {
      case machine::MicAnswer::grant: s.permissions.microphone = AuthStatus::authorized; return true;
      case machine::MicAnswer::deny: s.permissions.microphone = AuthStatus::denied; return false;
      case machine::MicAnswer::never: return std::nullopt;
    }
    return false;
  });
  // An unanswered prompt never calls the completion, and the status stays undetermined.
  if (!answer || !completion) return;
  dispatch::run_completion([completion = std::move(completion), granted = *answer] { completion(granted); });
}

}  // namespace standin::av
