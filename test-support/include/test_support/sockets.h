// Whether a given process holds a loopback port, read from /proc so that no connection is made. A port handed out
// free a moment earlier may since have been bound by another program: a test that starts a server on a port chosen
// in advance asks whether the server itself holds it, not merely whether something answers there.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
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

}  // namespace test_support
