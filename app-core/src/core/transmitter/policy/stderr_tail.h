// The last lines of a child process's output (FFmpeg's, MediaMTX's), for failure texts.
#pragma once

#include <deque>
#include <mutex>
#include <string>

namespace transmitter::policy {

/// At most 20 lines, oldest first. Filled by the task reading the child's output and read by the one ending
/// the attempt: every operation takes the internal lock, so it is safe from any thread. Share it by pointer.
class StderrTail {
 public:
  static constexpr size_t kLines = 20;

  /// Appends a line (readers cut white space at its end first), dropping the oldest beyond 20.
  void push(std::string line);
  /// The held lines joined by "\n" (none at the end; empty for no lines).
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

}  // namespace transmitter::policy
