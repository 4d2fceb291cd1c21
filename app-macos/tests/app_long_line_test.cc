// The built program, headless, given a line on standard input far longer than any command: the line is dropped
// with a report, the program holds no more memory for it once it has passed, and the command after it is heard.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "app_dir.h"
#include "app_process.h"
#include "core/headless/stdin.h"
#include "service.h"
#include "test_support/poll.h"
#include "test_support/resident.h"

namespace {

using testing_support::AppDir;
using testing_support::AppProcess;
using testing_support::kInvite;
using testing_support::Launch;

constexpr auto kLongLinePatience = test_support::kEndToEndPatience;

std::string long_line_configuration(int bitrate) {
  return R"({"type":"configure","config":{"source":{"type":"monitor","index":0},"codec":"auto",)"
         R"("resolution":720,"fps":30,"bitrateKbps":)" +
         std::to_string(bitrate) + R"(,"microphone":false,"exclusions":[]}})" + "\n";
}

// Sends a configuration with `bitrate` and waits for its state event line.
void send_long_line_configuration(AppProcess& app, int bitrate) {
  app.type(long_line_configuration(bitrate));
  ASSERT_TRUE(app.wait_for_output("\"bitrateKbps\":" + std::to_string(bitrate) + ",", kLongLinePatience)) << app.err();
}

TEST(AppLongLine, A64MiBLineLeavesNoMemoryBehindAndTheNextCommandIsHeard) {
  // What the program may hold after the line beyond what it held before it (and what a sanitizer keeps beside it).
  constexpr std::size_t kLeft = test_support::kResidentPerByte * (8 << 20);
  devsvc::Service svc;
  AppDir dir("long-line");
  dir.store_invite(kInvite);
  auto env = dir.env(svc.base_url());
  env.push_back("TESSARO_HEADLESS=1");
  AppProcess app(Launch{{}, env, false, dir.bundle()});
  ASSERT_TRUE(svc.wait_for_message("state", kLongLinePatience)) << app.out() << app.err();
  // A first configuration settles what handling one costs.
  ASSERT_NO_FATAL_FAILURE(send_long_line_configuration(app, 3001));
  const auto before = test_support::resident_bytes(app.pid());
  ASSERT_TRUE(before);

  const std::string piece(1 << 20, 'x');
  for (int i = 0; i < 64; ++i) app.type(piece);
  app.type("\n");
  ASSERT_NO_FATAL_FAILURE(send_long_line_configuration(app, 3002));
  const auto after = test_support::resident_bytes(app.pid());
  ASSERT_TRUE(after);
  EXPECT_LT(*after, *before + kLeft) << (*after - *before) / 1024 << " KiB more";
  EXPECT_NE(app.err().find("  ! ignored stdin line \"" + std::string(80, 'x') + "\": longer than " +
                           std::to_string(headless::kMaxLineBytes) + " bytes\n"),
            std::string::npos)
      << app.err();

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(kLongLinePatience), 0) << app.err();
}

}  // namespace
