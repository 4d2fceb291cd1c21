// What the stand-in's listeners share: the fault modes chosen by its environment, the request log, the streams
// being published and the WebRTC sessions reading them. All members are safe to use from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

/// Fault modes, read once from the MEDIAMTX_STANDIN_* environment variables (see README.md beside the sources).
struct Faults {
  std::optional<std::string> log_file;     // LOG: one line per request appended here
  std::optional<int> never_ready;          // NEVER_READY: the paths list always answers this status
  bool never_ready_hang = false;           // NEVER_READY=hang: the API reads requests and never answers
  bool exit_at_once = false;               // EXIT_AT_ONCE: exit right after reading the configuration
  std::optional<long> exit_after_ms;       // EXIT_AFTER_MS: exit this long after start
  std::string exit_output;                 // EXIT_OUTPUT: lines printed on standard output before such an exit
  int exit_code = 1;                       // EXIT_CODE: the code of such an exit
  std::optional<std::string> print_secrets;  // PRINT_SECRETS: "stdout" or "stderr"; prints every user's password
  std::map<std::string, long> slow_ms;     // SLOW: "paths:ms,sessions:ms,whep:ms,delete:ms"
  std::set<std::string> malformed;         // MALFORMED: comma-separated answer faults
  std::optional<int> whep_status;          // WHEP_STATUS: every authorised WHEP offer gets this status
  int extra_sessions = 0;                  // SESSIONS: this many extra reading sessions per ready stream
  std::map<std::string, uint64_t> published;  // PUBLISHED: "name[:bytes],..." streams with a pretend publisher

  static Faults from_environment();
  bool has(std::string_view fault) const { return malformed.count(std::string(fault)) != 0; }
  long slow(std::string_view what) const;
};

/// Writes one line per request to the log file, if any; also echoes to standard output at level info or debug.
class RequestLog {
 public:
  RequestLog(const std::optional<std::string>& file, bool echo);
  void line(std::string_view text);

 private:
  std::mutex mu_;
  int fd_ = -1;
  bool echo_;
};

/// Writes a whole line to descriptor 1 or 2 with one write, so lines of several threads never mix.
void print_line(int fd, std::string_view text);

/// A stream with a publisher (or announced by one that has not started recording yet).
struct Stream {
  bool ready = false;
  uint64_t bytes_received = 0;
  std::string source_id;
  std::vector<std::string> tracks;
};

/// A WHEP session reading a stream.
struct Reader {
  std::string id;      // the "ID" answer header and the `id` in the session list
  std::string handle;  // the last segment of the Location header, used by DELETE
  std::string path;
  std::string state;
  std::string remote;
};

class State {
 public:
  explicit State(const Faults& faults);

  // Publishing side. `claim` fails when another publisher holds the path.
  bool claim(const std::string& path, const std::string& source_id, std::vector<std::string> tracks);
  void set_ready(const std::string& path, const std::string& source_id);
  void add_bytes(const std::string& path, const std::string& source_id, uint64_t n);
  void release(const std::string& path, const std::string& source_id);
  bool ready(const std::string& path);

  // Reading side.
  Reader add_reader(const std::string& path, const std::string& remote);
  bool remove_reader(const std::string& path, const std::string& handle);

  // API answers (JSON text).
  std::string paths_json(bool drop_bytes);
  std::string sessions_json(bool drop_state, int extra_per_stream);

 private:
  std::mutex mu_;
  std::map<std::string, Stream> streams_;
  std::vector<Reader> readers_;
};

/// A random identifier in the 8-4-4-4-12 hexadecimal form.
std::string random_uuid();

}  // namespace standin
