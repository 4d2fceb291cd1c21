// The stand-in's configuration reader: it must take exactly what the application writes and refuse the rest.
#include <gtest/gtest.h>

#include "config.h"
#include "standin_fixture.h"

namespace {

using standin::read_config;

// The reader gives back a variant: a Config on success, an error string on refusal. The expected
// values mirror what config_text() writes, so a change there has to be followed here.
TEST(StandinConfig, ReadsTheApplicationsConfiguration) {
  standin_test::Ports p{1001, 1002, 1003, 1004};
  auto read = read_config(standin_test::config_text(p, "tok", "sec"));
  // The message after << is evaluated only when the assertion fails, so std::get never asks for
  // the string while a Config is held.
  ASSERT_TRUE(std::holds_alternative<standin::Config>(read)) << std::get<std::string>(read);
  const auto& c = std::get<standin::Config>(read);
  EXPECT_EQ(c.log_level, "warn");
  ASSERT_EQ(c.users.size(), 2u);
  EXPECT_EQ(c.users[0].name, "app");
  EXPECT_EQ(c.users[0].pass, "tok");
  EXPECT_EQ(c.users[0].permissions, std::vector<std::string>{"publish"});
  EXPECT_TRUE(c.users[0].ips.empty());
  EXPECT_EQ(c.users[1].pass, "sec");
  EXPECT_EQ(c.users[1].permissions, (std::vector<std::string>{"read", "api"}));
  EXPECT_TRUE(c.users[1].allowed_from("127.0.0.1"));
  EXPECT_FALSE(c.users[1].allowed_from("10.0.0.1"));
  EXPECT_TRUE(c.api && c.rtsp && c.webrtc);
  EXPECT_EQ(c.api_address.host, "127.0.0.1");
  EXPECT_EQ(c.api_address.port, 1001);
  EXPECT_EQ(c.rtsp_address.port, 1002);
  EXPECT_EQ(c.webrtc_address.port, 1003);
  ASSERT_TRUE(c.udp_address);
  EXPECT_EQ(c.udp_address->port, 1004);
  EXPECT_EQ(c.rtsp_transports, std::vector<std::string>{"tcp"});
  EXPECT_TRUE(c.ice_servers.empty());
  EXPECT_EQ(c.paths, std::vector<std::string>{"all_others"});
}

TEST(StandinConfig, ReadsAStunServerAndTheAllInterfacesMediaAddress) {
  std::string text = standin_test::config_text({1, 2, 3, 4}, "t", "s");
  // A pattern that is no longer in the text makes find() give npos and replace() throw, so a
  // changed config_text() fails this test instead of leaving it to check the unedited text.
  auto replace = [&](const std::string& from, const std::string& to) { text.replace(text.find(from), from.size(), to); };
  replace("webrtcLocalUDPAddress: 127.0.0.1:4\n", "webrtcLocalUDPAddress: :4\n");
  replace("webrtcICEServers2: []\n", "webrtcICEServers2:\n  - url: stun:stun.example.org:3478\n");
  auto read = read_config(text);
  ASSERT_TRUE(std::holds_alternative<standin::Config>(read)) << std::get<std::string>(read);
  const auto& c = std::get<standin::Config>(read);
  // ":4" has nothing before the colon, and the host is kept as an empty string, not turned into
  // 0.0.0.0.
  EXPECT_EQ(c.udp_address->host, "");
  EXPECT_EQ(c.ice_servers, std::vector<std::string>{"stun:stun.example.org:3478"});
}

TEST(StandinConfig, RefusesWhatItDoesNotKnow) {
  // Each row swaps one fragment of the accepted text for a faulty one and names a part of the
  // expected error. Nested keys are reported with their full path and a zero-based index: the
  // password "s" belongs to the second user, hence authInternalUsers[1].
  struct Case {
    const char* from;
    const char* to;
    const char* error;
  } cases[] = {
      {"rtmp: no\n", "rtmp: no\nrtmpAddress: :1935\n", "unknown key \"rtmpAddress\""},
      {"    pass: \"s\"\n", "    pass: \"s\"\n    secret: x\n", "unknown key \"authInternalUsers[1].secret\""},
      {"[{action: publish}]", "[{action: publish, what: x}]", "unknown key \"authInternalUsers[0].permissions[0].what\""},
      {"  all_others:\n", "  all_others:\n    source: publisher\n", "unknown key \"paths.all_others.source\""},
      {"api: yes\n", "api: maybe\n", "invalid value for \"api\""},
      {"rtspEncryption: \"no\"\n", "rtspEncryption: no\n", "invalid value for \"rtspEncryption\""},
      {"apiAddress: 127.0.0.1:1\n", "apiAddress: 127.0.0.1:70000\n", "invalid value for \"apiAddress\""},
      {"logLevel: warn\n", "logLevel: warn\nlogLevel: info\n", "line 2: duplicate key \"logLevel\""},
      {"api: yes\n", "\tapi: yes\n", "tab in indentation"},
      {"    pass: \"t\"\n", "    pass: \"t\n", "unterminated string"},
  };
  for (const auto& c : cases) {
    // The text is built anew for each row, so exactly one fault is present at a time.
    std::string text = standin_test::config_text({1, 2, 3, 4}, "t", "s");
    size_t at = text.find(c.from);
    // Without this check a fragment that no longer matches would make replace() throw, and the
    // failure would not say which row is stale.
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, std::strlen(c.from), c.to);
    auto read = read_config(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.to;
    EXPECT_NE(std::get<std::string>(read).find(c.error), std::string::npos) << std::get<std::string>(read);
  }
}

}  // namespace
