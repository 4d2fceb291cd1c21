// Child processes: exit statuses, time-outs that kill, and descriptors that must not leak into children.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "process.h"
#include "test_support/sockets.h"

namespace {

using namespace std::chrono_literals;

TEST(Child, ReportsExitCodesAndSignals) {
  EXPECT_EQ(devsvc::run({"sh", "-c", "exit 3"}, 5s).status, 3);
  EXPECT_EQ(devsvc::run({"sh", "-c", "kill -TERM $$"}, 5s).status, 128 + SIGTERM);
  EXPECT_EQ(devsvc::run({"sh", "-c", "echo one; echo two"}, 5s).out, "one\ntwo\n");
}

TEST(Child, RefusesAProgramThatDoesNotExist) {
  EXPECT_THROW(devsvc::Child::spawn({"/nonexistent/program"}), std::system_error);
}

TEST(Child, IsKilledWhenItOutlivesItsTimeOrItsHandle) {
  auto slow = devsvc::run({"sleep", "30"}, 100ms);
  EXPECT_FALSE(slow.status);
  pid_t pid;
  {
    auto child = devsvc::Child::spawn({"sleep", "30"});
    pid = child.pid();
    EXPECT_FALSE(child.wait_for(0ms));
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: the pid no longer names our child
}

TEST(Child, InheritsNoDescriptorsBeyondTheStandardStreams) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // like Asio's sockets: no close-on-exec
  ASSERT_GE(fd, 3);
  auto r = devsvc::run({"sh", "-c", "test ! -e /proc/self/fd/" + std::to_string(fd)}, 5s);
  ::close(fd);
  EXPECT_EQ(r.status, 0);
}

TEST(Child, ReadsLinesAndSeesTheEndOfItsInput) {
  auto child = devsvc::Child::spawn({"sh", "-c", "echo ready; cat >/dev/null; echo done"},
                                    {.stdin_pipe = true, .capture_stdout = true, .stderr_file = {}});
  EXPECT_EQ(child.read_line(5s), "ready");
  child.close_stdin();
  EXPECT_EQ(child.read_line(5s), "done");
  EXPECT_FALSE(child.read_line(1s));
  EXPECT_EQ(child.wait_for(5s), 0);
}

// Whose socket it is counts: a port handed out free may have been bound by another program since.
TEST(Ports, CountOnlyASocketTheOwnerHolds) {
  using test_support::Transport;
  for (Transport transport : {Transport::tcp, Transport::udp}) {
    SCOPED_TRACE(transport == Transport::tcp ? "tcp" : "udp");
    int fd = ::socket(AF_INET, (transport == Transport::tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::uint16_t port = ntohs(addr.sin_port);
    // A TCP socket counts once it listens, a UDP socket once it is bound.
    if (transport == Transport::tcp) {
      EXPECT_FALSE(test_support::holds_port(::getpid(), transport, port));
      ASSERT_EQ(::listen(fd, 1), 0);
    }
    EXPECT_TRUE(test_support::holds_port(::getpid(), transport, port));
    EXPECT_FALSE(test_support::holds_port(::getppid(), transport, port));
    EXPECT_FALSE(test_support::holds_port(::getpid(), transport == Transport::tcp ? Transport::udp : Transport::tcp,
                                          port));
    ::close(fd);
    EXPECT_FALSE(test_support::holds_port(::getpid(), transport, port));
  }
}

}  // namespace
