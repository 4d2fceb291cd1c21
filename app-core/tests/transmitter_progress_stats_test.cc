// FFmpeg progress parsing, the statistics meter and the upload watch, on instants given as values.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/transmitter/policy/progress.h"
#include "core/transmitter/policy/stats_meter.h"
#include "core/transmitter/policy/upload_watch.h"

namespace {

using namespace std::chrono_literals;
using transmitter::policy::Instant;
using transmitter::policy::Progress;
using transmitter::policy::ProgressParser;
using transmitter::policy::StatsMeter;
using transmitter::policy::UploadWatch;
using Sample = tls_relay::RelayMeter::Sample;

const Instant t0{};

// The snapshots the lines produce, in order.
std::vector<Progress> feed(ProgressParser& parser, const std::vector<std::string>& lines) {
  std::vector<Progress> out;
  for (const auto& line : lines)
    if (auto p = parser.line(line)) out.push_back(*p);
  return out;
}

TEST(ProgressParser, ReadsAnFfmpeg51Block) {
  ProgressParser parser;
  auto snapshots = feed(parser, {"frame=150", "fps=30.00", "stream_0_0_q=23.0", "bitrate=N/A", "total_size=N/A",
                                 "out_time_us=5000000", "out_time_ms=5000000", "out_time=00:00:05.000000",
                                 "dup_frames=0", "drop_frames=2", "speed=   1x", "progress=continue"});
  ASSERT_EQ(snapshots.size(), 1u);
  // out_time_ms holds microseconds in 5.1 and is not read, so the media time is not scaled by it.
  EXPECT_EQ(snapshots[0], (Progress{5'000'000, 150, 2, false}));
}

TEST(ProgressParser, ValuesPersistAndMalformedOnesFallBack) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Progress expected;
  } cases[] = {
      {"unreadable frame keeps 12", {"frame=12", "frame=N/A", "progress=continue"}, {std::nullopt, 12, 0, false}},
      {"unreadable drops keep 3", {"drop_frames=3", "drop_frames=-1", "progress=x"}, {std::nullopt, 0, 3, false}},
      {"unreadable media time is unknown", {"out_time_us=7", "out_time_us=N/A", "progress=end"},
       {std::nullopt, 0, 0, true}},
      {"negative media time is unknown", {"out_time_us=7", "out_time_us=-5", "progress=end"}, {std::nullopt, 0, 0, true}},
      {"plus sign and blanks around the value", {"frame=  +42 ", "\t out_time_us= 9\r", "progress=end"},
       {9, 42, 0, true}},
      {"a sign alone, empty value, overflow", {"frame=5", "frame=+", "frame=", "frame=18446744073709551616",
                                                "progress=continue"},
       {std::nullopt, 5, 0, false}},
      {"the largest count", {"frame=18446744073709551615", "progress=continue"},
       {std::nullopt, 18446744073709551615ull, 0, false}},
      {"a blank before = is another key", {"frame=3", "frame =4", "progress=continue"}, {std::nullopt, 3, 0, false}},
      {"keys are case-sensitive", {"Frame=4", "progress=continue"}, {std::nullopt, 0, 0, false}},
      {"hex is not a count", {"frame=0x10", "progress=continue"}, {std::nullopt, 0, 0, false}},
      {"first = splits", {"frame=1=2", "progress=continue"}, {std::nullopt, 0, 0, false}},
      {"only exactly end finishes", {"progress=End"}, {std::nullopt, 0, 0, false}},
      {"end with blanks is trimmed", {"progress=  end  "}, {std::nullopt, 0, 0, true}},
  };
  for (const auto& c : cases) {
    ProgressParser parser;
    auto snapshots = feed(parser, c.lines);
    ASSERT_EQ(snapshots.size(), 1u) << c.name;
    EXPECT_EQ(snapshots[0], c.expected) << c.name;
  }
}

TEST(ProgressParser, OnlyProgressLinesYieldSnapshotsAndFinishedResets) {
  ProgressParser parser;
  EXPECT_FALSE(parser.line("frame=1"));
  EXPECT_FALSE(parser.line("no equals sign"));
  EXPECT_FALSE(parser.line(""));
  EXPECT_TRUE(parser.line("progress=end")->finished);
  auto next = parser.line("progress=continue");
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->finished);
  EXPECT_EQ(next->frame, 1u);  // counts persist from block to block
}

Progress snap(std::uint64_t frame, std::optional<std::uint64_t> us = std::nullopt, std::uint64_t drops = 0) {
  return Progress{us, frame, drops, false};
}

TEST(StatsMeter, ZeroFramesLeaveTheMeterUntouched) {
  StatsMeter meter;
  EXPECT_FALSE(meter.update(t0, snap(0), std::nullopt));
  EXPECT_FALSE(meter.update(t0 + 5s, snap(0), std::nullopt));
  EXPECT_FALSE(meter.update(t0 + 10s, snap(30), std::nullopt));  // the first sample is stored now, not at 0 s
  EXPECT_FALSE(meter.update(t0 + 11s, snap(60), std::nullopt));
  EXPECT_TRUE(meter.update(t0 + 12s, snap(90), std::nullopt));
}

TEST(StatsMeter, PacesResultsToTwoWholeSecondsBetweenSamples) {
  StatsMeter meter;
  EXPECT_FALSE(meter.update(t0, snap(10), std::nullopt));
  EXPECT_FALSE(meter.update(t0 + 1900ms, snap(20), std::nullopt));
  auto stats = meter.update(t0 + 2s, snap(70), std::nullopt);
  ASSERT_TRUE(stats);
  EXPECT_DOUBLE_EQ(stats->fps, 30.0);  // (70 - 10) / 2
  EXPECT_EQ(stats->encoder, "");
  EXPECT_FALSE(meter.update(t0 + 3s, snap(100), std::nullopt));
  EXPECT_FALSE(meter.update(t0 + 3999ms, snap(120), std::nullopt));
  EXPECT_TRUE(meter.update(t0 + 4s, snap(130), std::nullopt));
  EXPECT_FALSE(meter.update(t0 + 3s, snap(140), std::nullopt));  // time going backwards counts as 0
}

TEST(StatsMeter, Values) {
  StatsMeter meter;
  ASSERT_FALSE(meter.update(t0, snap(30, 1'000'000, 1), Sample{1000, 0}));
  auto stats = meter.update(t0 + 2500ms, snap(105, 3'500'000, 4), Sample{1000 + 312'500, 500'000'000});
  ASSERT_TRUE(stats);
  EXPECT_DOUBLE_EQ(stats->fps, 30.0);
  ASSERT_TRUE(stats->speed);
  EXPECT_DOUBLE_EQ(*stats->speed, 1.0);
  EXPECT_EQ(stats->sent_kbps, 1000u);  // 312500 bytes * 8 / 2.5 s / 1000
  ASSERT_TRUE(stats->send_wait);
  EXPECT_DOUBLE_EQ(*stats->send_wait, 0.2);
  EXPECT_EQ(stats->dropped, 4u);
  EXPECT_FALSE(stats->encoder_use);
  EXPECT_FALSE(stats->encoder_others);
}

TEST(StatsMeter, RoundsHalfAwayFromZeroAndCaps) {
  struct Case {
    std::uint64_t bytes, busy_ns, media_us;
    std::optional<std::uint32_t> kbps;
    double wait;
    std::optional<double> speed;
  } cases[] = {
      {250, 0, 2'000'000, 1, 0, 1.0},               // 1.0 kbit/s
      {375, 0, 2'000'000, 2, 0, 1.0},               // 1.5 rounds up to 2
      {312, 0, 2'000'000, 1, 0, 1.0},               // 1.248 rounds down
      {1'000'000'000, 0, 200'000'000, 1'000'000, 0, 100.0},  // 4,000,000 capped; speed 100 still reported
      {0, 3'000'000'000, 300'000'000, 0, 1.0, std::nullopt},  // wait capped at 1; speed 150 left out, not clamped
  };
  for (const auto& c : cases) {
    StatsMeter meter;
    ASSERT_FALSE(meter.update(t0, snap(1, 0), Sample{0, 0}));
    auto stats = meter.update(t0 + 2s, snap(2, c.media_us), Sample{c.bytes, c.busy_ns});
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->sent_kbps, c.kbps) << c.bytes;
    EXPECT_DOUBLE_EQ(stats->send_wait.value(), c.wait) << c.busy_ns;
    EXPECT_EQ(stats->speed, c.speed) << c.media_us;
  }
}

TEST(StatsMeter, NoRelayMeansNoSendFigures) {
  StatsMeter meter;
  ASSERT_FALSE(meter.update(t0, snap(1), Sample{0, 0}));
  auto stats = meter.update(t0 + 2s, snap(61), std::nullopt);  // a relay sample on one side only
  ASSERT_TRUE(stats);
  EXPECT_FALSE(stats->sent_kbps);
  EXPECT_FALSE(stats->send_wait);
  EXPECT_FALSE(stats->speed);  // media time unknown
}

TEST(StatsMeter, StallHidesSpeedForThatIntervalAndTheNext) {
  StatsMeter meter;
  ASSERT_FALSE(meter.update(t0, snap(10, 0), std::nullopt));
  ASSERT_FALSE(meter.update(t0 + 1s, snap(10, 1'000'000), std::nullopt));  // frames did not grow
  auto stalled = meter.update(t0 + 2s, snap(20, 2'000'000), std::nullopt);
  ASSERT_TRUE(stalled);
  EXPECT_FALSE(stalled->speed);
  auto after = meter.update(t0 + 4s, snap(80, 4'000'000), std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->speed);
  auto healthy = meter.update(t0 + 6s, snap(140, 6'000'000), std::nullopt);
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->speed, 1.0);
}

TEST(UploadWatch, DropsAboveHalfTheFrameRateWithinFiveSeconds) {
  struct Case {
    std::uint64_t drops;
    bool behind;
  } cases[] = {{15, false}, {16, true}};
  for (const auto& c : cases) {
    UploadWatch watch;
    EXPECT_FALSE(watch.update(t0, snap(1, std::nullopt, 100), 30));
    EXPECT_EQ(watch.update(t0 + 5s, snap(2, std::nullopt, 100 + c.drops), 30), c.behind) << c.drops;
  }
  UploadWatch watch;
  EXPECT_FALSE(watch.update(t0, snap(1, std::nullopt, 100), 30));
  EXPECT_FALSE(watch.update(t0 + 5001ms, snap(2, std::nullopt, 116), 30));  // the old sample left the window
  EXPECT_FALSE(watch.update(t0 + 6s, snap(3, std::nullopt, 50), 30));        // a falling count is not behind
}

TEST(UploadWatch, MediaTimeLaggingTheWallClock) {
  struct Case {
    const char* name;
    Instant last;
    std::uint64_t last_us;
    bool last_grew;
    bool behind;
  } cases[] = {
      {"0.9 of the wall time keeps up", t0 + 4s, 3'600'000, true, false},
      {"below 0.9 is behind", t0 + 4s, 3'599'999, true, true},
      {"3.9 s apart never counts", t0 + 3900ms, 0, true, false},
      {"a newest sample without growth is not B", t0 + 4s, 0, false, false},
  };
  for (const auto& c : cases) {
    UploadWatch watch;
    EXPECT_FALSE(watch.update(t0, snap(10, 0), 60)) << c.name;
    EXPECT_FALSE(watch.update(t0 + 1s, snap(20), 60)) << c.name;  // unknown media time is skipped
    EXPECT_EQ(watch.update(c.last, snap(c.last_grew ? 30 : 20, c.last_us), 60), c.behind) << c.name;
  }
}

TEST(UploadWatch, BIsTheNewestGrowingSampleWithKnownTime) {
  UploadWatch watch;
  EXPECT_FALSE(watch.update(t0, snap(10, 0), 30));
  EXPECT_TRUE(watch.update(t0 + 4s, snap(20, 1'000'000), 30));  // 1 s of media in 4 s
  // A stalled snapshot (no growth) keeps the verdict on the growing one before it.
  EXPECT_TRUE(watch.update(t0 + 4500ms, snap(20, 9'000'000), 30));
}

}  // namespace
