/*
 * Checks two sources of per-start values, the port numbers and the random secret, by their form
 * and distinctness since the values themselves vary.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/direct/ports.h"
#include "core/direct/local_config.h"

namespace {

TEST(DirectFreePorts, FourDifferentPorts) {
  auto ports = direct::free_ports();
  ASSERT_TRUE(ports.ok()) << ports.error();
  // The set collapses duplicates, so a size of four proves that no port repeats.
  std::set<uint16_t> distinct{ports->api, ports->rtsp, ports->webrtc, ports->udp};
  EXPECT_EQ(distinct.size(), 4u);
  EXPECT_EQ(distinct.count(0), 0u);
}

TEST(DirectRandomSecret, SixtyFourLowerCaseHexDigitsFreshEachTime) {
  auto a = direct::random_secret(), b = direct::random_secret();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
