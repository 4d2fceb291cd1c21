#include "mac/window/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "core/util/regular_file.h"
#include "core/util/stream_writer.h"
#include "core/util/trusted.h"
#include "mac/shell/paths.h"
#include "standin/foundation.h"

namespace window {
namespace {

// NSActivityUserInitiatedAllowingIdleSystemSleep together with NSActivityLatencyCritical.
constexpr std::uint64_t kActivityOptions = 0x00EFFFFFULL | 0xFF00000000ULL;

}  // namespace

std::filesystem::path log_path() { return paths::support_dir() / "cindral.log"; }

void log_to_file() {
  // Without HOME the folder lies in the shared temporary folder: write nothing there unless it is ours alone.
  if (!paths::secure_private_root().ok()) return;
  (void)util::make_folders(paths::support_dir());
  // Where another user could have put or could swap the file, the log would be theirs to read or feed: none.
  if (!util::trust_problem(log_path(), paths::trust()).empty()) return;
  // A link or any other kind of file planted at the path is refused like a file that cannot be opened, and so is
  // a file with another name too (a hard link): only our own regular file is emptied. Others never get write
  // access to it, whatever the umask.
  auto file = util::open_single_link(log_path(), O_WRONLY | O_CREAT, 0644);
  if (!file.ok() || ::ftruncate(file->get(), 0) != 0) return;
  // What was handed over for the old destinations goes there, not into the log; a reader there that stalls only
  // delays the start by a moment.
  (void)util::drain_standard_streams(std::chrono::steady_clock::now() + util::kLeaveDrain);
  const int log = file->get();
  for (const int standard : {STDOUT_FILENO, STDERR_FILENO}) {
    // Opened onto this very number (the starter had closed it): the log stays there, open for children too.
    if (log == standard) {
      ::fcntl(log, F_SETFD, 0);
    } else {
      ::dup2(log, standard);
    }
  }
  if (log == STDOUT_FILENO || log == STDERR_FILENO) (void)file->release();
  util::standard_output().reopened();
  util::standard_error().reopened();
}

void hold_activity() {
  // Held until the process exits: the activity is deliberately never ended.
  (void)standin::foundation::ProcessInfo::shared().begin_activity(kActivityOptions, "Cindral streams");
}

}  // namespace window
