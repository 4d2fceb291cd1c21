#include "mac/job.h"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "core/direct/orphans.h"
#include "core/util/lossy_utf8.h"
#include "core/util/process.h"
#include "mac/tool.h"

namespace job {
namespace {

constexpr auto kPsTimeout = std::chrono::seconds(5);
constexpr size_t kMaxOutput = 1 << 20;

// Ids that kill(2) reads as a single process; 0 and negative ids (what a u32 above INT32_MAX becomes) name groups.
bool single_process(uint32_t pid) { return pid != 0 && pid <= static_cast<uint32_t>(INT32_MAX); }

}  // namespace

bool Job::alive(uint32_t pid) const {
  if (!single_process(pid)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void Job::kill_if_ours(uint32_t pid, std::string_view config_path) const {
  if (!single_process(pid)) return;
  auto line = command_line(pid);
  if (line && direct::command_is_ours(*line, config_path)) ::kill(static_cast<pid_t>(pid), SIGTERM);
}

std::optional<std::string> command_line(uint32_t pid) {
  auto out_pipe = util::make_pipe();
  if (!out_pipe) return std::nullopt;
  const util::UniqueFd null_dev(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_dev) return std::nullopt;
  auto ps = tool::spawn("ps", {"-ww", "-p", std::to_string(pid), "-o", "command="},
                        {.in = null_dev.get(), .out = out_pipe->write.get(), .err = null_dev.get()});
  if (!ps) return std::nullopt;
  out_pipe->write.reset();

  // Read until end of file, bounded in time and size; a ps that has not ended by then is killed.
  std::string out;
  bool finished = false;
  const auto deadline = std::chrono::steady_clock::now() + kPsTimeout;
  for (;;) {
    std::string chunk;
    const auto read = util::read_some(out_pipe->read.get(), deadline, chunk);
    if (read != util::ReadOutcome::data) {
      finished = read == util::ReadOutcome::end;
      break;
    }
    if (out.size() < kMaxOutput) out += chunk;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const auto exited = ps->wait_for(finished ? std::max(left, std::chrono::milliseconds(0)) : std::chrono::milliseconds(0));
  if (!exited || !finished) return std::nullopt;
  return util::lossy_utf8(out);
}

}  // namespace job
