// The stand-in takes the configuration exactly as the application builds it.
#include <gtest/gtest.h>

#include "config.h"
#include "core/direct/local_config.h"
#include "standin_fixture.h"

namespace {

using namespace standin_test;

TEST(StandinWithEngineConfig, ReadsBothVariants) {
  for (bool loopback : {true, false}) {
    auto text = direct::local_config({1, 2, 3, 4}, "tok", "sec", loopback);
    ASSERT_TRUE(text.ok());
    auto read = standin::read_config(*text);
    ASSERT_TRUE(std::holds_alternative<standin::Config>(read)) << std::get<std::string>(read);
    const auto& c = std::get<standin::Config>(read);
    EXPECT_EQ(c.udp_address->host, loopback ? "127.0.0.1" : "");
    EXPECT_EQ(c.ice_servers.size(), loopback ? 0u : 1u);
  }
}

TEST(StandinWithEngineConfig, BecomesReadyOnTheLoopbackVariant) {
  Ports p = free_ports();
  // The ports in the text are also given to the fixture, so that its requests go to the addresses
  // the configuration names.
  auto text = direct::local_config({p.api, p.rtsp, p.webrtc, p.udp}, Standin::kToken, Standin::kSecret, true);
  ASSERT_TRUE(text.ok());
  Standin s({}, *text, p);
  EXPECT_TRUE(s.ready()) << s.out();
  EXPECT_EQ(s.stop(), 0);
  // An ordinary start and stop must leave standard output empty.
  EXPECT_EQ(s.out(), "");
}

}  // namespace
