/*
 * Condenses the media server's path and session lists into one readers report, and screens the
 * WHEP ids and header values passed along. The path item supplies readiness and byte count, the
 * session list supplies the ids, and the report then becomes an outgoing message. The screening
 * functions answer false or nothing on bad input and leave the reaction to the caller.
 */
#include "core/direct/answers.h"

#include <algorithm>

namespace direct {

std::optional<PathInfo> stream_info(const PathList& paths, const std::string& stream_path) {
  for (const auto& item : paths.items)
    if (item.name == stream_path) return item;
  return std::nullopt;
}

protocol::Outgoing Readers::message() const {
  return protocol::Outgoing{protocol::Outgoing::Readers{ready, ids, bytes_received}};
}

Readers readers_from(const std::optional<PathInfo>& stream, const SessionList& sessions,
                     const std::string& stream_path) {
  Readers r;
  for (const auto& s : sessions.items) {
    // Tested before each append, so a 65th matching session is left out.
    if (r.ids.size() == kMaxReaderIds) break;
    if (s.path == stream_path && s.state == "read") r.ids.push_back(s.id);
  }
  if (stream) {
    r.bytes_received = stream->bytes_received;
    r.ready = stream->ready;
  }
  return r;
}

bool valid_session(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool printable_header(std::string_view value) {
  // An empty value passes, so answer_id tests for emptiness itself.
  return std::all_of(value.begin(), value.end(), [](char c) { return (c >= ' ' && c <= '~') || c == '\t'; });
}

std::optional<std::string> session_from_location(std::string_view location) {
  size_t slash = location.rfind('/');
  // "whep/abc" gives "abc"; a trailing slash leaves nothing, which is refused below.
  std::string_view last = slash == std::string_view::npos ? location : location.substr(slash + 1);
  if (last.empty() || last.size() > 64) return std::nullopt;
  return std::string(last);
}

std::optional<std::string> answer_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || !printable_header(id)) return std::nullopt;
  return std::string(id);
}

}  // namespace direct
