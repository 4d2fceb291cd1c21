// The inventory command's output texts and its missing-permission path.
#include <gtest/gtest.h>

#include "async_run.h"
#include "mac/print_inventory.h"
#include "shell_output.h"
#include "standin/machine.h"

namespace {

TEST(PrintInventory, PrettyJsonWithTheTypeTag) {
  protocol::Inventory inv;
  inv.monitors.resize(1);
  const std::string text = print_inventory::json_text(inv);
  EXPECT_EQ(text.substr(0, 2), "{\n");
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  EXPECT_NE(text.find("\n  \"type\": \"inventory\""), std::string::npos) << text;
  EXPECT_NE(text.find("\n    {\n"), std::string::npos) << text;  // the monitor, nested one more level
}

TEST(PrintInventory, TimingLine) {
  EXPECT_EQ(print_inventory::timing_line(2.04f), "inventory in 2.0 s\n");
  EXPECT_EQ(print_inventory::timing_line(0.26f), "inventory in 0.3 s\n");
}

TEST(PrintInventory, WithoutPermissionItStopsWithCodeOne) {
  auto s = standin::machine::default_scenario();
  s.permissions.screen = false;
  standin::machine::load(s);
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  bool asked_for_ffmpeg = false;
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  const int code = testing_support::run_until_done(
      io, print_inventory::run([&] { asked_for_ffmpeg = true; return std::string("ffmpeg"); }, nullptr,
                               pool.get_executor()));
  testing_support::settle_standard_streams();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  standin::machine::load(standin::machine::default_scenario());
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Screen Recording is not granted to this terminal.\n");
  EXPECT_FALSE(asked_for_ffmpeg);
}

}  // namespace
