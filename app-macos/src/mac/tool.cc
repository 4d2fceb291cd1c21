#include "mac/tool.h"

#include <poll.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/os/wake.h"
#include "core/util/thread_name.h"
#include "standin/posix.h"

namespace tool {
namespace {

/// The children handed to `reap_later` and the one thread, "reaper", that waits on their exit watches. Lives as
/// long as the process (never destroyed: its thread may still be waiting at exit).
class Reaper {
 public:
  static Reaper& shared() {
    static Reaper* const reaper = new Reaper();
    return *reaper;
  }

  void add(util::Process process) {
    std::lock_guard lock(mutex_);
    children_.push_back(std::move(process));
    if (!started_) {
      std::thread([this] { reap(); }).detach();
      started_ = true;
    }
    wake_.wake();
  }

 private:
  Reaper() = default;

  // Waits until a child ends or another arrives, reaps the ended ones, and again. A child whose wait failed is
  // out of reach and goes too: its exit watch stays readable, so polling it again would never sleep.
  [[noreturn]] void reap() {
    util::name_this_thread("reaper");
    std::vector<pollfd> watched;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        std::erase_if(children_, [](util::Process& p) { return p.try_wait() || p.wait_error(); });
        watched.assign(1, pollfd{wake_.fd(), POLLIN, 0});
        for (const auto& child : children_) watched.push_back(pollfd{child.exit_fd(), POLLIN, 0});
      }
      // The exit watches stay open while polled: only this thread removes children.
      if (::poll(watched.data(), watched.size(), -1) > 0 && (watched[0].revents & POLLIN) != 0) wake_.clear();
    }
  }

  std::mutex mutex_;
  std::vector<util::Process> children_;
  bool started_ = false;
  os::Wake wake_;
};

}  // namespace

util::Result<util::Process, std::error_code> spawn(const std::string& program, const std::vector<std::string>& args,
                                                   Stdio stdio) {
  util::SpawnOptions options{
      .argv = {program}, .fds = {stdio.in, stdio.out, stdio.err}, .exec = standin::posix::execvpe};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  return util::spawn_process(options);
}

void reap_later(util::Process process) { Reaper::shared().add(std::move(process)); }

}  // namespace tool
