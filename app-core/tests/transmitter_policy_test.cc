// Warnings, classification of an attempt's end, the restart decision, the final status and the stderr tail.
#include <gtest/gtest.h>

#include <string>

#include "core/transmitter/policy/ended.h"
#include "core/transmitter/policy/restart_policy.h"
#include "core/transmitter/policy/stderr_tail.h"
#include "core/transmitter/policy/warnings.h"

namespace {

using namespace std::chrono_literals;
using transmitter::Status;
using namespace transmitter::policy;

const Instant epoch{};
const std::string kCpu = "Encoding on the CPU (libx264): expect high CPU use.";
const std::string kUpload = "Upload can't keep up: frames are being dropped. Lower the bitrate.";
const std::string kEncoder =
    "Encoder can't keep up: frames are being dropped. Lower the FPS or the resolution, or close what is using the "
    "GPU.";

TEST(Warnings, ExtraThenCpuThenCause) {
  struct Case {
    std::vector<std::string> extra;
    bool cpu;
    Slowness cause;
    std::vector<std::string> expected;
  } cases[] = {
      {{}, false, Slowness::none, {}},
      {{"mic"}, true, Slowness::none, {"mic", kCpu}},
      {{"a", "b"}, false, Slowness::upload, {"a", "b", kUpload}},
      {{}, true, Slowness::encoder, {kCpu, kEncoder}},
  };
  for (const auto& c : cases) EXPECT_EQ(warnings(c.extra, c.cpu, c.cause), c.expected);
}

TEST(Warnings, SlownessFromTheLastStatistics) {
  protocol::Stats busy, idle, direct;
  busy.send_wait = 0.25;
  idle.send_wait = 0.2499;
  EXPECT_EQ(slowness(false, busy), Slowness::none);
  EXPECT_EQ(slowness(true, busy), Slowness::upload);
  EXPECT_EQ(slowness(true, idle), Slowness::encoder);
  EXPECT_EQ(slowness(true, direct), Slowness::encoder);  // no relay: always the encoder
  EXPECT_EQ(slowness(true, std::nullopt), Slowness::encoder);
}

tls_relay::Outcome io_error() { return tls_relay::RelayError::from(tls_relay::timed_out("read")); }

TEST(Classify, Precedence) {
  using tls_relay::Side;
  struct Case {
    const char* name;
    std::optional<int> exit;
    bool stopped;
    std::string tail;
    std::optional<tls_relay::Outcome> relay;
    Ended expected;
  } cases[] = {
      {"stop wins over everything", 1, true, "boom", tls_relay::RelayError::mismatch(), {Ended::Stopped{}}},
      {"certificate mismatch", 1, false, "boom", tls_relay::RelayError::mismatch(), {Ended::CertificateMismatch{}}},
      {"relay I/O error", 0, false, "", io_error(), {Ended::NetworkDown{}}},
      {"server closed first", 1, false, "boom", Side::Server, {Ended::NetworkDown{}}},
      {"local closed first goes on", 0, false, "", Side::Local, {Ended::SourceGone{}}},
      {"exit 0 without relay", 0, false, "noise", std::nullopt, {Ended::SourceGone{}}},
      {"crash keeps the trimmed tail", 1, false, " \n\tx \n ", std::nullopt, {Ended::Crashed{"x"}}},
      {"local end then crash", 1, false, "a\nb", Side::Local, {Ended::Crashed{"a\nb"}}},
      {"blank tail with a code", 1, false, " \n ", std::nullopt, {Ended::Crashed{"FFmpeg exited with Some(1)"}}},
      {"negative code", -11, false, "", std::nullopt, {Ended::Crashed{"FFmpeg exited with Some(-11)"}}},
      {"ended by a signal", std::nullopt, false, "", std::nullopt, {Ended::Crashed{"FFmpeg exited with None"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.exit, c.stopped, c.tail, c.relay), c.expected) << c.name;
}

TEST(RestartPolicy, NetworkBackoffDoublesToThirtyAndResetsAfterALongRun) {
  RestartPolicy policy;
  const Ended down{Ended::NetworkDown{}};
  std::vector<Duration> waits;
  for (int i = 0; i < 7; ++i) waits.push_back(policy.on_end(down, 59999ms, epoch + i * 100s).value());
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_EQ(policy.on_end(down, 60s, epoch), Duration(1s));
  EXPECT_EQ(policy.on_end(down, 1s, epoch), Duration(2s));
  EXPECT_EQ(policy.on_end(down, 1s, epoch), Duration(4s));
}

TEST(RestartPolicy, AtMostThreeCrashRestartsWithinSixtySeconds) {
  const Ended crash{Ended::Crashed{"x"}};
  struct Case {
    Instant fourth;
    std::optional<Duration> expected;
  } cases[] = {
      {epoch + 30s, std::nullopt},
      {epoch + 61s, Duration(1s)},  // the restart at 0 s has just expired
      {epoch + 75s, Duration(1s)},  // 0 s and 10 s have expired, 20 s remains
      {epoch + 60s, std::nullopt},  // a restart exactly 60 s before still counts
  };
  for (const auto& c : cases) {
    RestartPolicy policy;
    for (auto at : {epoch, epoch + 10s, epoch + 20s}) EXPECT_EQ(policy.on_end(crash, 1s, at), Duration(1s));
    EXPECT_EQ(policy.on_end(crash, 1s, c.fourth), c.expected);
  }
}

TEST(RestartPolicy, GivesUpOnTheOtherKindsAndKeepsCountsApart) {
  RestartPolicy policy;
  EXPECT_FALSE(policy.on_end({Ended::Stopped{}}, 1s, epoch));
  EXPECT_FALSE(policy.on_end({Ended::SourceGone{}}, 1s, epoch));
  EXPECT_FALSE(policy.on_end({Ended::CertificateMismatch{}}, 1s, epoch));
  // Crashes do not advance the network back-off, and network failures do not count as crashes.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(policy.on_end({Ended::Crashed{"x"}}, 1s, epoch), Duration(1s));
  EXPECT_EQ(policy.on_end({Ended::NetworkDown{}}, 1s, epoch), Duration(1s));
  EXPECT_EQ(policy.on_end({Ended::NetworkDown{}}, 1s, epoch), Duration(2s));
  EXPECT_FALSE(policy.on_end({Ended::Crashed{"x"}}, 1s, epoch));
}

TEST(FinalStatus, Table) {
  auto failed = [](std::string text) { return Status{Status::Failed{std::move(text)}}; };
  EXPECT_EQ(final_status({Ended::Stopped{}}, "tok"), Status{Status::Stopped{}});
  EXPECT_EQ(final_status({Ended::SourceGone{}}, "tok"),
            failed("The captured window or monitor is gone. Pick another source."));
  EXPECT_EQ(final_status({Ended::CertificateMismatch{}}, "tok"),
            failed("VPS presented a different certificate than expected; update the app"));
  EXPECT_EQ(final_status({Ended::Crashed{"Conversion failed!"}}, "tok"), failed("FFmpeg failed: Conversion failed!"));
  EXPECT_FALSE(final_status({Ended::NetworkDown{}}, "tok"));
}

TEST(FinalStatus, CrashTextHidesThePublishToken) {
  const std::string token = "abcdefghijklmnopqrstuvwxyz";
  const std::string tail = "[rtsp @ 0x1] method ANNOUNCE failed: 401 Unauthorized\nrtsp://app:" + token +
                           "@127.0.0.1:40000/s1: Server returned 401";
  auto status = final_status({Ended::Crashed{tail}}, token);
  ASSERT_TRUE(status);
  const auto& message = std::get<Status::Failed>(status->kind).message;
  EXPECT_EQ(message.find(token), std::string::npos);
  EXPECT_NE(message.find("rtsp://app:***@127.0.0.1:40000/s1"), std::string::npos);
  // An empty password masks nothing rather than everything; only the crash text is masked, not the prefix.
  EXPECT_EQ(final_status({Ended::Crashed{"x"}}, ""), (Status{Status::Failed{"FFmpeg failed: x"}}));
  EXPECT_EQ(final_status({Ended::Crashed{"x"}}, "FFmpeg"), (Status{Status::Failed{"FFmpeg failed: x"}}));
}

TEST(FinalStatus, CutsToFifteenHundredCharactersAfterMasking) {
  const std::string token = "secret-token";
  // The token straddles the cut: masking first leaves no part of it.
  std::string text = std::string(1500 - 15 - 5, 'x') + token + std::string(100, 'y');
  auto message = std::get<Status::Failed>(final_status({Ended::Crashed{text}}, token)->kind).message;
  EXPECT_EQ(message.size(), 1500u);
  EXPECT_EQ(message.find("secre"), std::string::npos);
  std::string accented;
  for (int i = 0; i < 2000; ++i) accented += "\xC3\xA9";
  auto wide = std::get<Status::Failed>(final_status({Ended::Crashed{accented}}, token)->kind).message;
  EXPECT_EQ(wide.size(), 15 + (1500 - 15) * 2u);  // characters, not bytes
}

TEST(StderrTail, KeepsTheLastTwentyLines) {
  StderrTail tail;
  EXPECT_EQ(tail.text(), "");
  tail.push("only");
  EXPECT_EQ(tail.text(), "only");
  tail.push("");
  EXPECT_EQ(tail.text(), "only\n");
  StderrTail full;
  std::string expected;
  for (int i = 1; i <= 25; ++i) full.push("line " + std::to_string(i));
  for (int i = 6; i <= 25; ++i) expected += (i == 6 ? "" : "\n") + ("line " + std::to_string(i));
  EXPECT_EQ(full.text(), expected);
}

}  // namespace
