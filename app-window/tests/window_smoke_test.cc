/*
 * Checks that a new window shows the starting page on its dark background, and saves a picture.
 */
#include "window_fixture.h"

namespace {
using window_testing::WindowTest;

TEST_F(WindowTest, Smoke) {
  EXPECT_TRUE(present("starting_page"));
  EXPECT_EQ(hex(pixel(350, 300)), "#0B0B0D");
  grab().save("/tmp/smoke.png");
}
}  // namespace
