// MediaMTX's API records, the readers report built from them and the WHEP answer's headers. The input's first
// line is the stream path (also taken as a Location and an id header), the rest the API answer. For every input:
// each record that reads writes back to text that reads back equal; the report holds at most 64 ids, each of a
// reading session on the stream path, in list order, the first ones that qualify, with the stream's bytes and
// readiness, and its "readers" message reads back to the same report; a session id taken from a Location header
// is its last segment, 1 to 64 bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "core/direct/answers.h"
#include "core/json/bind.h"

namespace {

using fuzz::check;

// The "readers" message as the service reads it.
struct ReadersMessage {
  std::string type;
  bool ready = false;
  std::vector<std::string> ids;
  std::uint64_t bytes_received = 0;
};

constexpr auto json_shape(json::Tag<ReadersMessage>) {
  return json::record<ReadersMessage>("struct ReadersMessage", json::ArrayForm::none,
                                      json::field("type", &ReadersMessage::type),
                                      json::field("ready", &ReadersMessage::ready),
                                      json::field("ids", &ReadersMessage::ids),
                                      json::field("bytesReceived", &ReadersMessage::bytes_received));
}

bool same(const direct::WebrtcSession& a, const direct::WebrtcSession& b) {
  return a.id == b.id && a.state == b.state && a.path == b.path;
}
bool same(const direct::SessionList& a, const direct::SessionList& b) {
  if (a.items.size() != b.items.size()) return false;
  for (size_t i = 0; i < a.items.size(); ++i)
    if (!same(a.items[i], b.items[i])) return false;
  return true;
}
bool same(const direct::PathInfo& a, const direct::PathInfo& b) { return a == b; }
bool same(const direct::PathList& a, const direct::PathList& b) { return a.items == b.items; }

template <class T>
std::optional<T> read_and_write_back(std::string_view text, const char* what) {
  auto value = json::read_text<T>(text);
  if (!value) return std::nullopt;
  for (auto style : {json::Style::compact, json::Style::pretty}) {
    auto back = json::read_text<T>(json::to_string(*value, style));
    check(back.ok() && same(*back, *value), what);
  }
  return std::move(*value);
}

void readers(const std::optional<direct::PathList>& paths, const direct::SessionList& sessions,
             const std::string& stream_path) {
  std::optional<direct::PathInfo> stream;
  if (paths) stream = direct::stream_info(*paths, stream_path);
  if (stream) check(stream->name == stream_path, "the stream's item is named by the stream path");
  const direct::Readers r = direct::readers_from(stream, sessions, stream_path);
  check(r.ids.size() <= direct::kMaxReaderIds, "at most 64 reader ids");
  std::vector<std::string> reading;
  for (const auto& s : sessions.items)
    if (s.path == stream_path && s.state == "read" && reading.size() < direct::kMaxReaderIds) reading.push_back(s.id);
  check(r.ids == reading, "the reader ids are the first 64 reading sessions on the path, in order");
  check(r.bytes_received == (stream ? stream->bytes_received : 0) && r.ready == (stream && stream->ready),
        "bytes and readiness are the stream's");

  auto back = json::read_text<ReadersMessage>(r.message().serialize());
  check(back.ok() && back->type == "readers" && back->ids == r.ids && back->ready == r.ready &&
            back->bytes_received == r.bytes_received,
        "the readers message reads back to the report");
}

void headers(std::string_view line) {
  if (auto session = direct::session_from_location(line)) {
    check(!session->empty() && session->size() <= 64, "a Location's session id is 1 to 64 bytes");
    check(session->find('/') == std::string::npos && line.ends_with(*session),
          "a Location's session id is its last segment");
    check(line.size() == session->size() || line[line.size() - session->size() - 1] == '/',
          "a Location's session id is all after the last slash");
  }
  if (auto id = direct::answer_id(line)) {
    check(*id == line && !id->empty() && id->size() <= 64 && direct::printable_header(*id),
          "an id header is 1 to 64 printable bytes");
  }
  if (direct::valid_session(line)) check(!line.empty() && line.size() <= 64, "a WHEP session id is 1 to 64 bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string_view first = newline == std::string_view::npos ? input : input.substr(0, newline);
  std::string_view body = newline == std::string_view::npos ? input : input.substr(newline + 1);
  headers(first);

  auto paths = read_and_write_back<direct::PathList>(body, "PathList written and read back");
  auto sessions = read_and_write_back<direct::SessionList>(body, "SessionList written and read back");
  (void)read_and_write_back<direct::PathInfo>(body, "PathInfo written and read back");
  (void)read_and_write_back<direct::WebrtcSession>(body, "WebrtcSession written and read back");
  const std::string stream_path(first);
  readers(paths, sessions.value_or(direct::SessionList{}), stream_path);
  // One answer usually holds only one of the lists: the paths of a session list's items serve as well.
  if (sessions && !sessions->items.empty()) readers(paths, *sessions, sessions->items.front().path);
  return 0;
}
