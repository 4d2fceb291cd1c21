/*
 * Turns environment variables into fault settings, writes the request log and keeps the table of
 * streams and readers that all connections share. A publisher claims a path, marks it ready, adds
 * bytes and finally releases it; each of these calls carries its source id, and one that does not
 * own the path changes nothing. A WHEP offer checks that the path is ready and then adds a reader,
 * which is later removed by its handle. The two JSON lists are rendered from the same table. One
 * mutex guards streams and readers together, and the State methods take it themselves, so they
 * must not call one another while holding it.
 */
#include "state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include <nlohmann/json.hpp>

namespace standin {
namespace {

// Keeps an unset variable apart from an empty one: EXIT_AT_ONCE takes effect even when set to
// nothing.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv((std::string("MEDIAMTX_STANDIN_") + name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Empty pieces are dropped: "a,,b" gives "a" and "b", and empty input gives nothing, so an unset
// list needs no special case.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = s.find(sep, pos);
    if (end == std::string_view::npos) end = s.size();
    if (end > pos) out.emplace_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Accepts only a complete, non-negative decimal number. "12x", "-1" and "" all give nullopt, and
// each caller picks its own fallback.
std::optional<long> number(const std::string& s) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 0) return std::nullopt;
  return v;
}

}  // namespace

Faults Faults::from_environment() {
  Faults f;
  f.log_file = env("LOG");
  // "hang" leaves requests unanswered, a number is used as the status, and any other text means
  // 503.
  if (auto v = env("NEVER_READY")) {
    if (*v == "hang")
      f.never_ready_hang = true;
    else
      f.never_ready = static_cast<int>(number(*v).value_or(503));
  }
  f.exit_at_once = env("EXIT_AT_ONCE").has_value();
  if (auto v = env("EXIT_AFTER_MS")) f.exit_after_ms = number(*v);
  f.exit_output = env("EXIT_OUTPUT").value_or("");
  if (auto v = env("EXIT_CODE")) f.exit_code = static_cast<int>(number(*v).value_or(1));
  if (auto v = env("PRINT_SECRETS")) f.print_secrets = *v == "stderr" ? "stderr" : "stdout";
  // Entries look like "whep:500", a name and milliseconds. One without a colon or with a bad
  // number is ignored.
  for (const auto& item : split(env("SLOW").value_or(""), ',')) {
    size_t colon = item.find(':');
    if (colon == std::string::npos) continue;
    if (auto ms = number(item.substr(colon + 1))) f.slow_ms[item.substr(0, colon)] = *ms;
  }
  for (const auto& item : split(env("MALFORMED").value_or(""), ',')) f.malformed.insert(item);
  if (auto v = env("WHEP_STATUS")) f.whep_status = static_cast<int>(number(*v).value_or(500));
  if (auto v = env("SESSIONS")) f.extra_sessions = static_cast<int>(number(*v).value_or(0));
  // "cam:1000,other" gives cam 1000 bytes and other 0: without a colon the whole entry is the
  // name.
  for (const auto& item : split(env("PUBLISHED").value_or(""), ',')) {
    size_t colon = item.find(':');
    uint64_t bytes = colon == std::string::npos ? 0 : number(item.substr(colon + 1)).value_or(0);
    f.published[item.substr(0, colon)] = bytes;
  }
  return f;
}

long Faults::slow(std::string_view what) const {
  auto it = slow_ms.find(std::string(what));
  return it == slow_ms.end() ? 0 : it->second;
}

// The newline is added first so that text and line end go out together. The loop finishes partial
// writes; on an error the rest is dropped silently, since a failed log line must not stop a
// request.
void print_line(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

RequestLog::RequestLog(const std::optional<std::string>& file, bool echo) : echo_(echo) {
  // Appends, so lines from an earlier run are kept. A failed open leaves -1 in fd_, and line()
  // then skips the file.
  if (file) fd_ = ::open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

void RequestLog::line(std::string_view text) {
  // Keeps lines from different threads from mixing, and keeps the file and standard output in the
  // same order.
  std::lock_guard lock(mu_);
  if (fd_ >= 0) print_line(fd_, text);
  if (echo_) print_line(1, std::string("INF ") + std::string(text));
}

State::State(const Faults& faults) {
  for (const auto& [name, bytes] : faults.published) {
    Stream& s = streams_[name];
    s.ready = true;
    s.bytes_received = bytes;
    // Never equal to a generated source id, so no publisher can claim, feed or release a stream
    // set up this way.
    s.source_id = "pretend";
    s.tracks = {"H264", "Opus"};
  }
}

// Succeeds if the path is free or already held by the same source; in the latter case the ready
// flag and the byte count are kept. Check and insertion share one lock, so of two publishers
// racing for a path only one gets it.
bool State::claim(const std::string& path, const std::string& source_id, std::vector<std::string> tracks) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(path);
  if (it != streams_.end() && it->second.source_id != source_id) return false;
  Stream& s = streams_[path];
  s.source_id = source_id;
  s.tracks = std::move(tracks);
  return true;
}

void State::set_ready(const std::string& path, const std::string& source_id) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(path);
  if (it != streams_.end() && it->second.source_id == source_id) it->second.ready = true;
}

void State::add_bytes(const std::string& path, const std::string& source_id, uint64_t n) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(path);
  if (it != streams_.end() && it->second.source_id == source_id) it->second.bytes_received += n;
}

// Erases the stream with its byte count, so a later publisher starts afresh. Readers are not
// touched and remain in the sessions list.
void State::release(const std::string& path, const std::string& source_id) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(path);
  if (it != streams_.end() && it->second.source_id == source_id) streams_.erase(it);
}

// An unknown path counts as not ready, as does one that is claimed but not yet recording.
bool State::ready(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(path);
  return it != streams_.end() && it->second.ready;
}

// Returns a copy, so the caller can build its response without holding the lock.
Reader State::add_reader(const std::string& path, const std::string& remote) {
  std::lock_guard lock(mu_);
  Reader r{random_uuid(), random_uuid(), path, "read", remote};
  readers_.push_back(r);
  return r;
}

bool State::remove_reader(const std::string& path, const std::string& handle) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(readers_.begin(), readers_.end(),
                         [&](const Reader& r) { return r.path == path && r.handle == handle; });
  if (it == readers_.end()) return false;
  readers_.erase(it);
  return true;
}

// The lock is held throughout, so streams and their readers come from the same moment.
std::string State::paths_json(bool drop_bytes) {
  std::lock_guard lock(mu_);
  nlohmann::json items = nlohmann::json::array();
  for (const auto& [name, s] : streams_) {
    nlohmann::json readers = nlohmann::json::array();
    for (const auto& r : readers_)
      if (r.path == name) readers.push_back({{"type", "webRTCSession"}, {"id", r.id}});
    nlohmann::json item = {
        {"name", name},
        {"confName", "all_others"},
        {"source", {{"type", "rtspSession"}, {"id", s.source_id}}},
        {"ready", s.ready},
        {"readyTime", s.ready ? nlohmann::json("2026-01-01T00:00:00Z") : nlohmann::json(nullptr)},
        {"tracks", s.tracks},
        {"bytesReceived", s.bytes_received},
        {"bytesSent", 0},
        {"readers", readers},
    };
    // Removes the key altogether, which a client sees differently from a null or a zero.
    if (drop_bytes) item.erase("bytesReceived");
    items.push_back(item);
  }
  nlohmann::json out = {{"itemCount", items.size()}, {"pageCount", 1}, {"items", items}};
  return out.dump();
}

// Lists the real readers first, then the invented ones. drop_state removes the "state" key from
// both kinds.
std::string State::sessions_json(bool drop_state, int extra_per_stream) {
  std::lock_guard lock(mu_);
  auto item = [&](const std::string& id, const std::string& path, const std::string& state,
                  const std::string& remote) {
    nlohmann::json j = {
        {"id", id},
        {"created", "2026-01-01T00:00:00Z"},
        {"remoteAddr", remote},
        {"peerConnectionEstablished", false},
        {"localCandidate", ""},
        {"remoteCandidate", ""},
        {"state", state},
        {"path", path},
        {"query", ""},
        {"bytesReceived", 0},
        {"bytesSent", 0},
    };
    if (drop_state) j.erase("state");
    return j;
  };
  nlohmann::json items = nlohmann::json::array();
  for (const auto& r : readers_) items.push_back(item(r.id, r.path, r.state, r.remote));
  // Each ready stream gets two decoys plus the requested number: with 2 asked for and one ready
  // stream, four items are added. With 0 the decoys are left out as well.
  if (extra_per_stream > 0) {
    for (const auto& [name, s] : streams_) {
      if (!s.ready) continue;
      // Decoys first: a reader of another stream and a session of this stream that is not reading.
      items.push_back(item("decoy-other-path", name + "-other", "read", "127.0.0.1:1"));
      items.push_back(item("decoy-new", name, "new", "127.0.0.1:2"));
      for (int k = 1; k <= extra_per_stream; ++k)
        items.push_back(item("many-" + std::to_string(k), name, "read", "127.0.0.1:3"));
    }
  }
  nlohmann::json out = {{"itemCount", items.size()}, {"pageCount", 1}, {"items", items}};
  return out.dump();
}

// Draws 32 random hex digits with dashes in the 8-4-4-4-12 layout; no version digits are set. The
// mutex is needed because all threads share one generator, which is not thread-safe.
std::string random_uuid() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int k = 0; k < 32; ++k) {
    if (k == 8 || k == 12 || k == 16 || k == 20) out += '-';
    out += hex[gen() & 15];
  }
  return out;
}

}  // namespace standin
