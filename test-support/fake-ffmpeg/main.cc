// fake-ffmpeg: stands in for FFmpeg in tests. It reads the raw video on descriptor 3 and the WAV stream on
// standard input (counting what arrived), follows a script that prints progress and error lines, and ends by
// exiting, aborting or hanging.
//
// Environment:
//   FAKE_FFMPEG_RECORD   file to write what happened, as key=value lines, rewritten at each wait and before the
//                        end: argc, arg (one per argument), fds (open descriptors at start), pgid_is_pid,
//                        sig_blocked, sig_ignored (hex masks at start), video_fd (open|absent), video_bytes,
//                        video_frames (from -video_size, NV12), video_eof, wav_header (ok|bad|short), wav_bytes
//                        (after the header), wav_eof, publish (connected|refused|closed|open: the publish
//                        connection's state)
//   FAKE_FFMPEG_SCRIPT   file holding the script, one command per line
//   FAKE_FFMPEG_ACTIONS  the script itself (newline-separated), used when FAKE_FFMPEG_SCRIPT is unset
// Without a script: wait for both inputs to end, print one progress block with the frames read, exit 0.
//
// Script commands (TEXT takes the escapes \\ \n \r \t \xHH; "{url}" becomes the first rtsp:// argument and
// "{frames}" the video frames read so far):
//   out TEXT | out-raw TEXT        write TEXT and "\n" (or nothing) to standard output
//   err TEXT | err-raw TEXT        the same on standard error
//   progress FRAMES|read US|N/A DROPPED continue|end
//                                  one FFmpeg 5.1 "-progress" block ("read": the frames read so far)
//   sleep MS                       pause
//   wait-video | wait-audio        wait (at most 20 s) for end of file on descriptor 3 / standard input
//   wait-frames N                  wait (at most 20 s) until N video frames were read
//   close-video | close-stdin      stop reading that input and close it
//   publish                        connect to the rtsp:// argument's host and port, as FFmpeg does to publish,
//                                  and wait (at most 20 s) until the other side closes the connection
//   err-after-exit TEXT            leave a helper process holding standard error (and nothing else) that writes
//                                  TEXT and "\n" there once the file FAKE_FFMPEG_RECORD + ".go" exists, removes
//                                  that file and ends (or ends after 20 s): error output that ends after the exit
//   watch-death                    leave a helper process holding the video input (and nothing else) that writes
//                                  "watching" to FAKE_FFMPEG_RECORD + ".death", then in its place what it saw
//                                  first: "killed-first" (this process ended while the video input was still
//                                  open), "inputs-closed-first", or "both" (it woke to both)
//   exit CODE | abort | hang       end (the script's end is "exit 0")
#include <dirent.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

/// What arrived on one input; written by its reader thread, read by the script.
struct InputCount {
  std::atomic<unsigned long long> bytes{0};
  std::atomic<bool> eof{false};
  std::atomic<bool> stop{false};
};

std::vector<std::string> g_args;
std::string g_record_path;
std::string g_start_record;
InputCount g_video;
InputCount g_audio;
std::atomic<bool> g_video_open{false};
std::atomic<int> g_wav_header{0};  // 0 not yet complete, 1 as expected, -1 different
unsigned long long g_frame_size = 0;
std::string g_publish;  // the publish connection's state, once one was tried

const unsigned char kWavHeader[44] = {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E', 'f', 'm', 't',
                                      ' ', 16, 0, 0, 0, 3, 0, 2, 0, 0x80, 0xBB, 0, 0, 0x00, 0xDC, 0x05, 0,
                                      8, 0, 32, 0, 'd', 'a', 't', 'a', 0xFF, 0xFF, 0xFF, 0xFF};

std::string arg_after(const std::string& flag) {
  for (std::size_t i = 0; i + 1 < g_args.size(); ++i) {
    if (g_args[i] == flag) return g_args[i + 1];
  }
  return {};
}

unsigned long long frame_size() {
  unsigned w = 0, h = 0;
  if (std::sscanf(arg_after("-video_size").c_str(), "%ux%u", &w, &h) != 2) return 0;
  return static_cast<unsigned long long>(w) * h * 3 / 2;  // NV12
}

unsigned long long frames_read() { return g_frame_size ? g_video.bytes / g_frame_size : 0; }

std::string open_fds() {
  std::string list;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return "?";
  const int own = dirfd(d);
  std::vector<int> fds;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(d);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) list += (list.empty() ? "" : ",") + std::to_string(fd);
  return list;
}

void write_record() {
  if (g_record_path.empty()) return;
  std::ostringstream r;
  r << g_start_record;
  r << "video_fd=" << (g_video_open ? "open" : "absent") << "\n";
  r << "video_bytes=" << g_video.bytes << "\nvideo_frames=" << frames_read() << "\nvideo_eof=" << g_video.eof
    << "\n";
  const int h = g_wav_header;
  r << "wav_header=" << (h == 1 ? "ok" : h == -1 ? "bad" : "short") << "\n";
  const unsigned long long a = g_audio.bytes;
  r << "wav_bytes=" << (a > 44 ? a - 44 : 0) << "\nwav_eof=" << g_audio.eof << "\n";
  if (!g_publish.empty()) r << "publish=" << g_publish << "\n";
  const std::string tmp = g_record_path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << r.str();
  }
  std::rename(tmp.c_str(), g_record_path.c_str());
}

void read_input(int fd, InputCount& count, bool wav) {
  unsigned char buf[65536];
  unsigned char header[44];
  std::size_t have = 0;
  while (!count.stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) == 0) continue;  // look at the stop flag now and then
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (wav && have < 44) {
      const std::size_t take = std::min<std::size_t>(44 - have, static_cast<std::size_t>(n));
      std::memcpy(header + have, buf, take);
      have += take;
      if (have == 44) g_wav_header = std::memcmp(header, kWavHeader, 44) == 0 ? 1 : -1;
    }
    count.bytes += static_cast<unsigned long long>(n);
  }
  count.eof = !count.stop;
  close(fd);
}

std::string rtsp_url() {
  for (const auto& a : g_args) {
    if (a.rfind("rtsp://", 0) == 0) return a;
  }
  return {};
}

std::string decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char e = text[++i];
    if (e == 'n') out += '\n';
    else if (e == 'r') out += '\r';
    else if (e == 't') out += '\t';
    else if (e == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else out += e;
  }
  const std::pair<std::string, std::string> fields[] = {{"{url}", rtsp_url()},
                                                        {"{frames}", std::to_string(frames_read())}};
  for (const auto& [key, value] : fields) {
    for (std::size_t p; (p = out.find(key)) != std::string::npos;) out.replace(p, key.size(), value);
  }
  return out;
}

void put(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void progress(std::istringstream& in) {
  std::string frames, us, dropped, state;
  in >> frames >> us >> dropped >> state;
  if (frames == "read") frames = std::to_string(frames_read());
  std::ostringstream b;
  b << "frame=" << frames << "\nfps=30.00\nstream_0_0_q=23.0\nbitrate=N/A\ntotal_size=N/A\n";
  // FFmpeg 5.1 prints microseconds under both names.
  b << "out_time_us=" << us << "\nout_time_ms=" << us << "\nout_time=N/A\ndup_frames=0\ndrop_frames=" << dropped
    << "\nspeed=   1x\nprogress=" << state << "\n";
  put(1, b.str());
}

template <class Done>
void wait_for(Done done) {
  const auto limit = Clock::now() + std::chrono::seconds(20);
  while (!done() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  write_record();
}

// Connects to the host and port of the rtsp:// argument ("rtsp://user:password@127.0.0.1:PORT/path"), then waits
// until the other side closes the connection (end of file or an error), sending nothing.
void publish() {
  const std::string url = rtsp_url();
  const auto at = url.rfind('@');
  const auto authority = url.substr(at == std::string::npos ? 7 : at + 1);
  const auto colon = authority.find(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(authority.c_str() + colon + 1)));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (colon == std::string::npos || inet_pton(AF_INET, authority.substr(0, colon).c_str(), &addr.sin_addr) != 1 ||
      fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    g_publish = "refused";
    if (fd >= 0) close(fd);
    write_record();
    return;
  }
  g_publish = "connected";
  write_record();
  bool closed = false;
  wait_for([&] {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      char byte;
      closed = recv(fd, &byte, 1, 0) <= 0;
    }
    return closed;
  });
  g_publish = closed ? "closed" : "open";
  close(fd);
  write_record();
}

// The helper of "err-after-exit": everything it uses is prepared before the fork, and after it the helper makes
// only async-signal-safe calls (this process has other threads).
void err_after_exit(const std::string& text) {
  const std::string line = text + "\n";
  const std::string go = g_record_path + ".go";
  if (fork() != 0) return;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fd != 2) close(fd);
  }
  const timespec pause{0, 2'000'000};
  for (int i = 0; i < 10'000; ++i) {
    if (access(go.c_str(), F_OK) == 0) {
      [[maybe_unused]] const ssize_t n = write(2, line.data(), line.size());
      unlink(go.c_str());
      break;
    }
    nanosleep(&pause, nullptr);
  }
  _exit(0);
}

// Replaces the file's content with `text` (async-signal-safe).
void put_file(const char* path, const char* text) {
  const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return;
  [[maybe_unused]] const ssize_t n = write(out, text, strlen(text));
  close(out);
}

// The helper of "watch-death", under the same rules as the one of "err-after-exit".
void watch_death() {
  const std::string path = g_record_path + ".death";
  const std::string watching = path + ".tmp";
  int alive[2];
  if (pipe(alive) != 0) return;
  if (fork() != 0) {
    close(alive[0]);  // this process holds the write end until it ends
    return;
  }
  for (int fd = 0; fd < 1024; ++fd) {
    if (fd != 3 && fd != alive[0]) close(fd);
  }
  put_file(watching.c_str(), "watching");
  rename(watching.c_str(), path.c_str());  // whole, so a reader never sees it empty
  pollfd ends[2] = {{3, POLLIN, 0}, {alive[0], POLLIN, 0}};
  while (poll(ends, 2, 20'000) < 0 && errno == EINTR) {
  }
  const bool closed = ends[0].revents & (POLLHUP | POLLERR);
  const bool ended = ends[1].revents & (POLLHUP | POLLERR);
  const char* seen = closed && ended ? "both" : ended ? "killed-first" : closed ? "inputs-closed-first" : "nothing";
  put_file(watching.c_str(), seen);
  rename(watching.c_str(), path.c_str());
  _exit(0);
}

std::string load_script() {
  if (const char* path = std::getenv("FAKE_FFMPEG_SCRIPT")) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  if (const char* actions = std::getenv("FAKE_FFMPEG_ACTIONS")) return actions;
  return "wait-video\nwait-audio\nprogress read N/A 0 end\nexit 0\n";
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) g_args.emplace_back(argv[i]);
  g_frame_size = frame_size();
  if (const char* r = std::getenv("FAKE_FFMPEG_RECORD")) g_record_path = r;
  {
    std::ostringstream s;
    s << "argc=" << g_args.size() << "\n";
    for (const auto& a : g_args) s << "arg=" << a << "\n";
    s << "fds=" << open_fds() << "\n";
    s << "pgid_is_pid=" << (getpgrp() == getpid()) << "\n";
    std::ifstream status("/proc/self/status");
    for (std::string l; std::getline(status, l);) {
      if (l.rfind("SigBlk:", 0) == 0) s << "sig_blocked=" << l.substr(l.find_first_not_of(" \t", 7)) << "\n";
      if (l.rfind("SigIgn:", 0) == 0) s << "sig_ignored=" << l.substr(l.find_first_not_of(" \t", 7)) << "\n";
    }
    g_start_record = s.str();
  }
  struct stat st {};
  g_video_open = fstat(3, &st) == 0;
  std::thread video_reader, audio_reader;
  if (g_video_open) video_reader = std::thread(read_input, 3, std::ref(g_video), false);
  else g_video.eof = true;
  audio_reader = std::thread(read_input, 0, std::ref(g_audio), true);
  video_reader.detach();
  audio_reader.detach();
  write_record();

  std::istringstream script(load_script());
  for (std::string line; std::getline(script, line);) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (cmd == "out") put(1, decode(rest) + "\n");
    else if (cmd == "out-raw") put(1, decode(rest));
    else if (cmd == "err") put(2, decode(rest) + "\n");
    else if (cmd == "err-raw") put(2, decode(rest));
    else if (cmd == "progress") {
      std::istringstream p(rest);
      progress(p);
    } else if (cmd == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(rest.c_str())));
    else if (cmd == "wait-video") wait_for([] { return g_video.eof.load(); });
    else if (cmd == "wait-audio") wait_for([] { return g_audio.eof.load(); });
    else if (cmd == "wait-frames") {
      const unsigned long long n = std::strtoull(rest.c_str(), nullptr, 10);
      wait_for([n] { return frames_read() >= n; });
    } else if (cmd == "publish") {
      publish();
    } else if (cmd == "watch-death") {
      watch_death();
    } else if (cmd == "err-after-exit") {
      err_after_exit(decode(rest));
    } else if (cmd == "close-video") g_video.stop = true;
    else if (cmd == "close-stdin") g_audio.stop = true;
    else if (cmd == "exit") {
      write_record();
      std::_Exit(std::atoi(rest.c_str()));
    } else if (cmd == "abort") {
      write_record();
      std::abort();
    } else if (cmd == "hang") {
      write_record();
      for (;;) pause();
    } else if (!cmd.empty() && cmd[0] != '#') {
      put(2, "fake-ffmpeg: unknown script command: " + cmd + "\n");
      write_record();
      std::_Exit(70);
    }
  }
  write_record();
  std::_Exit(0);
}
