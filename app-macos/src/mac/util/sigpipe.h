// Process-wide SIGPIPE handling.
#pragma once

namespace util {

/// Ignores SIGPIPE for the whole process, so that a write into a pipe whose reader went away (FFmpeg closing its
/// input, a probe that exited) fails with EPIPE and ends that writer instead of killing the program. Idempotent;
/// call once at start-up before any thread writes into a pipe. Child processes get SIGPIPE back at spawn.
void ignore_sigpipe();

}  // namespace util
