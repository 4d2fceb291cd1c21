// Linux: pipe2 makes a pipe close-on-exec at once; close_range marks every descriptor from one on in one call.
#include "core/os/descriptors.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include "core/util/system_error.h"

namespace os {

std::error_code pipe_close_on_exec(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::last_error();
  return {};
}

void mark_close_on_exec_from(int first) {
  // Kernels before 5.11 lack the flag: then one descriptor at a time.
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = first; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

}  // namespace os
