// Captures what a piece of code writes on standard output, through a pipe or a pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/util/stream_writer.h"
#include "test_support/poll.h"

namespace testing_support {

// Lets the program's writers of standard output and error pass on what was handed to them, before a test swaps
// or reads the descriptors.
inline void settle_standard_streams() {
  EXPECT_TRUE(util::drain_standard_streams(std::chrono::steady_clock::now() + test_support::kPatience));
}

// Runs `body` with file descriptor 1 replaced by the write side of `sink`, then reads what arrived at `source`.
inline std::string capture_into(int sink, int source, const std::function<void()>& body) {
  settle_standard_streams();
  const int saved = ::dup(1);
  ::dup2(sink, 1);
  body();
  settle_standard_streams();
  ::dup2(saved, 1);
  ::close(saved);
  ::close(sink);
  std::string out;
  char buf[4096];
  pollfd fd{source, POLLIN, 0};
  while (::poll(&fd, 1, 100) > 0) {
    const ssize_t n = ::read(source, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(source);
  return out;
}

inline std::string capture_pipe(const std::function<void()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  return capture_into(fds[1], fds[0], body);
}

// A raw pseudo-terminal, so the text arrives as written (no "\r" added to line ends).
inline std::string capture_pty(const std::function<void()>& body) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  termios mode{};
  ::tcgetattr(slave, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(slave, TCSANOW, &mode);
  return capture_into(slave, master, body);
}

}  // namespace testing_support
