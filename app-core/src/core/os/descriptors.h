// Descriptors as a child or a new image gets them: a pipe whose ends are close-on-exec, and marking every inherited
// descriptor close-on-exec. Each system implements them in descriptors_<system>.cc (Linux: both ends marked as the
// pipe is made, and one call for the marking; macOS would use pipe and fcntl, and a loop over the descriptors).
#pragma once

#include <system_error>

namespace os {

/// A pipe with both ends close-on-exec: fds[0] reads, fds[1] writes. On failure `fds` is untouched.
std::error_code pipe_close_on_exec(int fds[2]);

/// Marks every descriptor from `first` on close-on-exec: marked rather than closed, so they stay usable until the
/// exec, and after one that failed. Async-signal-safe (it runs in forked children).
void mark_close_on_exec_from(int first);

}  // namespace os
