// Checks on what travels between the service and MediaMTX's WHEP endpoint.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace direct {

/// A WHEP session id the engine will put into a DELETE path: 1 to 64 characters, each an ASCII letter, digit or
/// "-".
bool valid_session(std::string_view session);

/// A header value made only of printable ASCII (space to tilde) and tabs, so it can be passed on as text.
bool printable_header(std::string_view value);

/// The session id in a Location header: the text after its last "/" (all of it without one), when that is 1 to
/// 64 bytes long.
std::optional<std::string> session_from_location(std::string_view location);

/// The "id" answer header, accepted when it is 1 to 64 bytes of printable ASCII and tabs.
std::optional<std::string> answer_id(std::string_view id);

}  // namespace direct
