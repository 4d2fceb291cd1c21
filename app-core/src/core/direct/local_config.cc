/*
 * Builds MediaMTX's YAML configuration as a string and draws the random secret for its "local"
 * user. `start_once` writes the text to disk and gives the same secret to its `Endpoint`, so both
 * sides agree on the password.
 */
#include "core/direct/local_config.h"

#include <fmt/format.h>

#include <algorithm>

#include <openssl/rand.h>

#include "core/build_settings.h"

namespace direct {
namespace {

// Values written between double quotes without escaping: the characters a session's identifiers may hold.
bool plain_value(std::string_view v) {
  // A quote, backslash or line break could end the quoted YAML value or change its meaning. The
  // limit of 64 just admits the 64 characters that `random_secret` returns.
  return !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

util::Result<std::string> local_config(const Ports& ports, std::string_view token, std::string_view secret,
                                       bool loopback) {
  if (!plain_value(token)) return util::err("The publish token can't be written into MediaMTX's configuration.");
  if (!plain_value(secret)) return util::err("The local secret can't be written into MediaMTX's configuration.");
  const std::string udp = loopback ? fmt::format("127.0.0.1:{}", ports.udp) : fmt::format(":{}", ports.udp);
  const std::string ice = loopback ? std::string("webrtcICEServers2: []\n")
                                   : fmt::format("webrtcICEServers2:\n  - url: stun:{}:3478\n", build::stun_host);
  // Doubled braces come out as single ones. The last two placeholders before `paths:` take whole
  // lines, so their values must end in a line break.
  return fmt::format(
      "logLevel: warn\n"
      "logDestinations: [stdout]\n"
      "writeQueueSize: 1024\n"
      "authMethod: internal\n"
      "authInternalUsers:\n"
      "  - user: app\n"
      "    pass: \"{}\"\n"
      "    permissions: [{{action: publish}}]\n"
      "  - user: local\n"
      "    pass: \"{}\"\n"
      "    ips: [127.0.0.1/32]\n"
      "    permissions: [{{action: read}}, {{action: api}}]\n"
      "api: yes\n"
      "apiAddress: 127.0.0.1:{}\n"
      "apiAllowOrigins: []\n"
      "rtsp: yes\n"
      "rtspTransports: [tcp]\n"
      "rtspEncryption: \"no\"\n"
      "rtspAddress: 127.0.0.1:{}\n"
      "rtmp: no\n"
      "hls: no\n"
      "srt: no\n"
      "moq: no\n"
      "playback: no\n"
      "metrics: no\n"
      "pprof: no\n"
      "webrtc: yes\n"
      "webrtcAddress: 127.0.0.1:{}\n"
      "webrtcEncryption: no\n"
      "webrtcAllowOrigins: []\n"
      "webrtcLocalUDPAddress: {}\n"
      "webrtcLocalTCPAddress: ''\n"
      "{}{}paths:\n"
      "  all_others:\n",
      token, secret, ports.api, ports.rtsp, ports.webrtc, udp, "webrtcIPsFromInterfaces: yes\n", ice);
}

util::Result<std::string> random_secret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return util::err("No random numbers for MediaMTX's secret.");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    // High half first: byte 0xA7 gives "a7". The bytes are unsigned, which keeps both indexes
    // within 0 to 15.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace direct
