/*
 * Reads /proc to measure the CPU time of this process's threads and to find the pipe feeding a
 * child ffmpeg, then samples that pipe's fill level from a separate thread. Two ThreadTimes
 * snapshots go into spent(), which subtracts them by thread id and sums by name. PipeWatch starts
 * its thread on construction; run() fills stalls_ without a lock, so finish() joins the thread
 * before reading the list.
 */
#include "thread_cpu.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace bench {

namespace {

std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

std::string link_of(const std::string& path) {
  char buf[256];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
}

// The streaming FFmpeg: a child of this process named ffmpeg.
std::optional<pid_t> ffmpeg_child() {
  const std::string self = std::to_string(::getpid());
  for (const auto& e : entries("/proc")) {
    if (e.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_line("/proc/" + e + "/stat");
    // The name may itself contain parentheses, so it ends at the last one. For "41 (ffmpeg) S 7
    // ...", fields becomes "S 7 ..." and "7" is compared with this process's id.
    const auto close = stat.rfind(')');
    const auto open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != "ffmpeg") continue;
    // After ") " come the state and the parent's pid.
    const auto fields = stat.substr(close + 2);
    const auto space = fields.find(' ');
    if (fields.substr(space + 1, fields.find(' ', space + 1) - space - 1) == self) return pid_t(std::atoi(e.c_str()));
  }
  return std::nullopt;
}

// This process's descriptor on the pipe that FFmpeg reads as descriptor 3.
std::optional<int> video_pipe_fd() {
  const auto child = ffmpeg_child();
  if (!child) return std::nullopt;
  // Both processes see the same link text for one pipe, such as "pipe:[81]", which identifies it
  // across their descriptor tables.
  const std::string pipe = link_of("/proc/" + std::to_string(*child) + "/fd/3");
  if (pipe.rfind("pipe:", 0) != 0) return std::nullopt;
  for (const auto& e : entries("/proc/self/fd"))
    if (link_of("/proc/self/fd/" + e) == pipe) return std::atoi(e.c_str());
  return std::nullopt;
}

}  // namespace

ThreadTimes ThreadTimes::now() {
  ThreadTimes t;
  for (const auto& e : entries("/proc/self/task")) {
    const std::string dir = "/proc/self/task/" + e;
    const std::string sched = read_line(dir + "/schedstat");
    // A thread can end between the listing and this read; it is then left out.
    if (sched.empty()) continue;
    t.threads[pid_t(std::atoi(e.c_str()))] = {read_line(dir + "/comm"), std::strtoull(sched.c_str(), nullptr, 10)};
  }
  return t;
}

std::map<std::string, std::uint64_t> spent(const ThreadTimes& before, const ThreadTimes& after) {
  std::map<std::string, std::uint64_t> by_name;
  for (const auto& [tid, t] : after.threads) {
    const auto was = before.threads.find(tid);
    const std::uint64_t from = was != before.threads.end() ? was->second.ns : 0;
    // A clock lower than before, as with a reused thread id, adds 0 instead of wrapping around.
    by_name[t.name] += t.ns > from ? t.ns - from : 0;
  }
  return by_name;
}

bool is_standin(const std::string& name) { return name.rfind("standin", 0) == 0 || name == "bench-watch"; }

// thread_ is declared last, so run() starts with the other members already initialized.
PipeWatch::PipeWatch(std::chrono::nanoseconds period) : period_(period), thread_([this] { run(); }) {}

PipeWatch::~PipeWatch() { finish(); }

std::vector<PipeWatch::Stall> PipeWatch::finish() {
  stop_ = true;
  // The joinable check lets the destructor call this again after an explicit finish().
  if (thread_.joinable()) thread_.join();
  return stalls_;
}

void PipeWatch::run() {
  pthread_setname_np(pthread_self(), "bench-watch");
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  std::optional<int> fd;
  // Up to 100 tries, 20 ms apart, give FFmpeg about two seconds to appear.
  for (int i = 0; i < 100 && !fd && !stop_; ++i) {
    fd = video_pipe_fd();
    if (!fd) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!fd) return;
  found_ = true;
  int last = 0;
  std::optional<Clock::time_point> since;  // bytes waited and none were taken since then
  while (!stop_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    int queued = 0;
    if (::ioctl(*fd, FIONREAD, &queued) != 0) return;
    const auto now = Clock::now();
    // A level that holds or grows counts as unread; a fall means bytes were taken. With samples 0,
    // 4096, 4096, 1000, the stretch starts at the first 4096 and is measured at 1000.
    if (queued > 0 && queued >= last) {
      if (!since) since = now;
    } else if (since) {
      if (now - *since >= period_)
        stalls_.push_back({std::chrono::duration<double>(*since - t0).count(),
                           std::chrono::duration<double>(now - *since).count()});
      since.reset();
    }
    if (queued == 0) since.reset();
    last = queued;
  }
}

}  // namespace bench
