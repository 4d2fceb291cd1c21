#pragma once
// AVFoundation-like capture-device authorisation.
#include <functional>
#include <optional>
#include <string>

namespace standin::av {

/// The audio media type constant; absent when the system does not provide it.
std::optional<std::string> media_type_audio();

/// 0 not determined, 1 restricted, 2 denied, 3 authorised.
long authorization_status(const std::string& media_type);

/// Asks the user; the completion runs on a layer thread with the answer (it may never run when the user
/// does not answer).
void request_access(const std::string& media_type, std::function<void(bool granted)> completion);

}  // namespace standin::av
