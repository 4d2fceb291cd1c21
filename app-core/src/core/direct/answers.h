// What the engine takes from a local MediaMTX's answers and passes on to the service: the API's list records and
// the readers report built from them, and the checks on the WHEP values (session ids, answer headers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/bind.h"
#include "core/protocol/messages.h"

namespace direct {

// Records of MediaMTX's API: every listed member is required (missing or repeated makes the answer unreadable);
// members not listed are ignored.

/// One item of GET /v3/paths/list (members "name", "ready", "bytesReceived"; others are ignored).
struct PathInfo {
  std::string name;
  bool ready = false;
  uint64_t bytes_received = 0;
  bool operator==(const PathInfo&) const = default;
};

constexpr auto json_shape(json::Tag<PathInfo>) {
  return json::record<PathInfo>("struct PathInfo", json::ArrayForm::none, json::field("name", &PathInfo::name),
                                json::field("ready", &PathInfo::ready),
                                json::field("bytesReceived", &PathInfo::bytes_received));
}

/// The answer of GET /v3/paths/list (member "items").
struct PathList {
  std::vector<PathInfo> items;
};
constexpr auto json_shape(json::Tag<PathList>) {
  return json::record<PathList>("struct PathList", json::ArrayForm::none, json::field("items", &PathList::items));
}

/// One item of GET /v3/webrtcsessions/list (members "id", "state", "path").
struct WebrtcSession {
  std::string id;
  std::string state;
  std::string path;
};
constexpr auto json_shape(json::Tag<WebrtcSession>) {
  return json::record<WebrtcSession>("struct WebrtcSession", json::ArrayForm::none,
                                     json::field("id", &WebrtcSession::id), json::field("state", &WebrtcSession::state),
                                     json::field("path", &WebrtcSession::path));
}

/// The answer of GET /v3/webrtcsessions/list (member "items").
struct SessionList {
  std::vector<WebrtcSession> items;
};
constexpr auto json_shape(json::Tag<SessionList>) {
  return json::record<SessionList>("struct SessionList", json::ArrayForm::none,
                                   json::field("items", &SessionList::items));
}

/// The "readers" report of one poll: the reading sessions' ids (at most 64) and the stream's state.
struct Readers {
  std::vector<std::string> ids;
  uint64_t bytes_received = 0;
  bool ready = false;
  bool operator==(const Readers&) const = default;

  /// The "readers" message for the service.
  protocol::Outgoing message() const;
};

/// At most this many reader ids go into one report.
inline constexpr size_t kMaxReaderIds = 64;

/// The first item of the list whose name is the stream path, if any.
std::optional<PathInfo> stream_info(const PathList& paths, const std::string& stream_path);

/// The ids of the sessions whose path is exactly the stream path and whose state is exactly "read", in list
/// order, stopping after 64; bytes and ready from the stream's path item, 0 and false without one.
Readers readers_from(const std::optional<PathInfo>& stream, const SessionList& sessions,
                     const std::string& stream_path);

// WHEP: what travels between the service and MediaMTX's WHEP endpoint.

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
