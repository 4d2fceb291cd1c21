/*
 * Condenses one poll's path and session lists into a report, which message() then wraps for the
 * service.
 */
#include "core/direct/readers.h"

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
    // Tested before each session, so the 65th reader is left out and the list never exceeds the
    // limit.
    if (r.ids.size() == kMaxReaderIds) break;
    if (s.path == stream_path && s.state == "read") r.ids.push_back(s.id);
  }
  // Without a path item the ids gathered above are still reported.
  if (stream) {
    r.bytes_received = stream->bytes_received;
    r.ready = stream->ready;
  }
  return r;
}

}  // namespace direct
