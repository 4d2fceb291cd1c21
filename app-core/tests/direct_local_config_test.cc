// The MediaMTX configuration text, byte for byte, and the refusal of values that would change its meaning.
#include <gtest/gtest.h>

#include <string>

#include "core/build_settings.h"
#include "core/direct/local_config.h"

namespace {

// The token mixes both letter cases, a digit, an underscore and a hyphen, so the successful tests
// also show that these characters are accepted.
constexpr const char* kConfigToken = "Tok_en-9";
constexpr const char* kSecret = "00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff";
// The four ports differ so that a swap shows in the text: in order they serve the API, RTSP,
// WebRTC's HTTP side and WebRTC's UDP media.
constexpr direct::Ports kPorts{40001, 40002, 40003, 40004};

// The token, the secret and the first three ports are spelled out again in the text, so changing a
// constant above means changing it here too. udp fills the rest of one line, while ice is whole
// lines and must end with a newline, or "paths:" would join its last line.
std::string expected(const std::string& udp, const std::string& ice) {
  return std::string(
             "logLevel: warn\n"
             "logDestinations: [stdout]\n"
             "writeQueueSize: 1024\n"
             "authMethod: internal\n"
             "authInternalUsers:\n"
             "  - user: app\n"
             "    pass: \"Tok_en-9\"\n"
             "    permissions: [{action: publish}]\n"
             "  - user: local\n"
             "    pass: \"00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff\"\n"
             "    ips: [127.0.0.1/32]\n"
             "    permissions: [{action: read}, {action: api}]\n"
             "api: yes\n"
             "apiAddress: 127.0.0.1:40001\n"
             "apiAllowOrigins: []\n"
             "rtsp: yes\n"
             "rtspTransports: [tcp]\n"
             "rtspEncryption: \"no\"\n"
             "rtspAddress: 127.0.0.1:40002\n"
             "rtmp: no\n"
             "hls: no\n"
             "srt: no\n"
             "moq: no\n"
             "playback: no\n"
             "metrics: no\n"
             "pprof: no\n"
             "webrtc: yes\n"
             "webrtcAddress: 127.0.0.1:40003\n"
             "webrtcEncryption: no\n"
             "webrtcAllowOrigins: []\n"
             "webrtcLocalUDPAddress: ") +
         udp +
         "\n"
         "webrtcLocalTCPAddress: ''\n"
         "webrtcIPsFromInterfaces: yes\n" +
         ice +
         "paths:\n"
         "  all_others:\n";
}

TEST(DirectLocalConfig, LoopbackKeepsMediaOnLoopbackWithoutIceServers) {
  auto text = direct::local_config(kPorts, kConfigToken, kSecret, true);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, expected("127.0.0.1:40004", "webrtcICEServers2: []\n"));
}

TEST(DirectLocalConfig, OtherwiseAllInterfacesAndOneStunServer) {
  auto text = direct::local_config(kPorts, kConfigToken, kSecret, false);
  ASSERT_TRUE(text.ok()) << text.error();
  // An address without a host, ":40004", listens on all interfaces. The STUN host comes from the
  // build settings, so this expectation follows a build that sets another one.
  EXPECT_EQ(*text, expected(":40004", std::string("webrtcICEServers2:\n  - url: stun:") + build::stun_host + ":3478\n"));
}

TEST(DirectLocalConfig, RefusesValuesThatCouldBreakOutOfTheirQuotes) {
  const std::string long_value(65, 'a');
  // A quote would end the quoted value, a newline could add a second logLevel line, and a
  // backslash starts an escape in double-quoted YAML. The empty text, the space, the non-ASCII
  // letter and the 65 characters are refused too.
  for (std::string bad : {std::string(), std::string("a\"b"), std::string("a\nlogLevel: debug"),
                          std::string("a b"), std::string("a\\"), std::string("caf\xC3\xA9"), long_value}) {
    // Each bad value is tried once as the token and once as the secret, with the other one valid,
    // so neither check can hide a gap in the other.
    EXPECT_FALSE(direct::local_config(kPorts, bad, kSecret, true).ok()) << bad;
    EXPECT_FALSE(direct::local_config(kPorts, kConfigToken, bad, true).ok()) << bad;
  }
  EXPECT_EQ(direct::local_config(kPorts, "a\"b", kSecret, true).error(),
            "The publish token can't be written into MediaMTX's configuration.");
  // 64 characters are still accepted, which together with the refused 65 fixes the limit from both
  // sides.
  EXPECT_TRUE(direct::local_config(kPorts, std::string(64, 'Z'), kSecret, true).ok());
}

}  // namespace
