// Loopback ports in tests: whether a given process holds one, read from /proc so that no connection is made (a port
// handed out free a moment earlier may since have been bound by another program: a test that starts a server on a
// port chosen in advance asks whether the server itself holds it, not merely whether something answers there), and
// a port held by this process.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "test_support/temp_dir.h"

namespace test_support {

/// A listening TCP socket, or a bound UDP socket.
enum class Transport { tcp, udp };

/// Whether process `owner` listens on 127.0.0.1:port (TCP), or has a socket bound there (UDP); the wildcard
/// address at that port counts too. False once the owner has ended.
inline bool holds_port(pid_t owner, Transport transport, std::uint16_t port) {
  // Lines look like "  1: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0  0 12345 ...":
  // local address, remote address, state (TCP 0A: listen; UDP 07: unconnected), queues, timer, retransmits, uid,
  // time-out, socket inode.
  std::istringstream in(read_file(transport == Transport::tcp ? "/proc/net/tcp" : "/proc/net/udp"));
  const char* const wanted_state = transport == Transport::tcp ? "0A" : "07";
  char loopback[32], any[32];
  std::snprintf(loopback, sizeof loopback, "0100007F:%04X", port);
  std::snprintf(any, sizeof any, "00000000:%04X", port);
  std::vector<std::string> sockets;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    char local[64], remote[64], state[8];
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), " %*[^:]: %63s %63s %7s %*s %*s %*s %*s %*s %lu", local, remote, state, &inode) != 4)
      continue;
    if ((std::strcmp(local, loopback) == 0 || std::strcmp(local, any) == 0) && std::strcmp(state, wanted_state) == 0)
      sockets.push_back("socket:[" + std::to_string(inode) + "]");
  }
  if (sockets.empty()) return false;
  std::error_code ec;  // the owner may end meanwhile: then it holds nothing
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(owner) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto target = std::filesystem::read_symlink(it->path(), ec);
    if (!ec && std::find(sockets.begin(), sockets.end(), target.string()) != sockets.end()) return true;
    ec.clear();
  }
  return false;
}

/// A fresh loopback port that a socket of this process holds until destruction: a TCP socket listens there (the
/// kernel completes connections on its backlog and nobody accepts them), a UDP socket is bound there. Throws
/// std::runtime_error when the system gives none. Not copyable.
class HeldPort {
 public:
  explicit HeldPort(Transport transport)
      : fd_(::socket(AF_INET, (transport == Transport::tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        (transport == Transport::tcp && ::listen(fd_, 16) != 0)) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot hold a loopback port");
    }
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

}  // namespace test_support
