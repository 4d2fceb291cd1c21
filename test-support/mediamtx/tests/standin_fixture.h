// Test helpers: a private temporary folder, the stand-in as a child process, free ports and a small HTTP client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace standin_test {

/// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

/// Ports the system picked on 127.0.0.1: API, RTSP, WebRTC (TCP), then the WebRTC media port (UDP).
struct Ports {
  uint16_t api, rtsp, webrtc, udp;
};
Ports free_ports();

/// The configuration text the application writes, with these values.
std::string config_text(const Ports& p, const std::string& token, const std::string& secret);

std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);

/// One child process with its standard output and error written to files; killed on destruction if still running.
class Child {
 public:
  // `env` adds variables to (or, with an empty optional, removes them from) this process's environment.
  Child(std::vector<std::string> argv, const std::map<std::string, std::optional<std::string>>& env,
        const std::string& out_file, const std::string& err_file);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // The raw wait status once the child exited within the time, else nothing.
  std::optional<int> wait_for(int ms);
  void signal(int sig) const;

 private:
  int pid_ = -1;
  bool reaped_ = false;
};

/// The stand-in run on a configuration in its own temporary folder.
class Standin {
 public:
  static constexpr const char* kToken = "tok_en-123";
  static constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

  // Starts the stand-in with `config` (the default configuration when empty) and extra MEDIAMTX_STANDIN_* values.
  explicit Standin(std::map<std::string, std::string> faults = {}, std::string config = {});

  // Polls the paths list until it answers 200 (true) or 5 s passed (false).
  bool ready();
  // Sends SIGTERM and gives the exit code, or -1 when it did not exit normally within 5 s.
  int stop();
  // Exit code once it exited by itself within `ms`, or -1.
  int exit_code(int ms = 5000);

  std::string out() const { return read_text(dir_.file("out")); }
  std::string err() const { return read_text(dir_.file("err")); }
  std::string log() const { return read_text(dir_.file("requests.log")); }
  std::string api(const std::string& path) const;     // http://127.0.0.1:API/path
  std::string webrtc(const std::string& path) const;  // http://127.0.0.1:WEBRTC/path
  std::string rtsp(const std::string& user_pass, const std::string& path) const;
  const Ports& ports() const { return ports_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  Ports ports_;
  std::optional<Child> child_;
};

/// One HTTP answer.
struct Answer {
  long status = 0;  // 0: no answer (connection refused, time-out)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  double seconds = 0;
};

struct Call {
  std::string method = "GET";
  std::string url;
  std::optional<std::pair<std::string, std::string>> basic;
  std::vector<std::string> headers;
  std::string body;
  long timeout_ms = 3000;
};
Answer http(const Call& call);

/// The local user's credentials of the default configuration.
std::pair<std::string, std::string> local_user();

/// Publishes about one second of test picture and tone with the real FFmpeg; gives FFmpeg's exit code.
int publish_with_ffmpeg(const std::string& url, const std::string& log_file);

std::string support_program(const std::string& name);

}  // namespace standin_test
