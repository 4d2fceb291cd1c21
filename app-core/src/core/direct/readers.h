// What the readers poll reads from MediaMTX's API, and the report built from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

}  // namespace direct
