// Stream and probe command lines, compared argument by argument.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mac/encoders.h"
#include "mac/transmitter/args.h"

namespace {

using protocol::Codec;
using Args = std::vector<std::string>;

Args join(std::initializer_list<Args> parts) {
  Args all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const Args kGlobal{"-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1", "-stats_period", "0.5"};
const Args kAudioIn{"-thread_queue_size", "1024", "-f", "wav", "-max_size", "3840", "-probesize", "32",
                    "-analyzeduration", "0"};
const Args kMaps{"-i", "pipe:0", "-map", "0:v", "-map", "1:a"};
const Args kColour{"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-color_range", "tv"};
const Args kOpus{"-c:a", "libopus", "-b:a", "128k", "-ar", "48000", "-ac", "2"};
const Args kVideoToolbox{"-allow_sw", "0", "-realtime", "1", "-prio_speed", "1"};
const Args kCpu{"-preset", "veryfast", "-tune", "zerolatency"};

Args input(const char* size, const char* fps) {
  return {"-f", "rawvideo", "-pix_fmt", "nv12", "-video_size", size, "-framerate", fps,
          "-color_range", "tv", "-colorspace", "bt709", "-i", "pipe:3"};
}
Args rate(const char* kbps, const char* gop) {
  const std::string k = std::string(kbps) + "k";
  return {"-b:v", k, "-maxrate", k, "-bufsize", k, "-bf", "0", "-g", gop};
}
Args output(const char* url) { return {"-f", "rtsp", "-rtsp_transport", "tcp", url}; }

protocol::StreamConfig config(std::uint32_t resolution, std::uint32_t fps, std::uint32_t kbps) {
  protocol::StreamConfig c;
  c.resolution = resolution;
  c.fps = fps;
  c.bitrate_kbps = kbps;
  c.microphone = true;  // fields the command line does not read
  c.exclusions = {"com.example.x"};
  return c;
}

struct StreamCase {
  const char* name;
  protocol::StreamConfig config;
  protocol::Encoder encoder;
  transmitter::args::Target target;
  std::int32_t offset_ms;
  Args expected;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StreamArgs : public testing::TestWithParam<StreamCase> {};

TEST_P(StreamArgs, ExactList) {
  const auto& c = GetParam();
  EXPECT_EQ(transmitter::args::args(c.config, c.encoder, c.target, c.offset_ms), c.expected);
}

const transmitter::args::Target kTarget{"sess1", "tok", 8554};

INSTANTIATE_TEST_SUITE_P(
    Table, StreamArgs,
    testing::Values(
        StreamCase{"VideoToolboxH264At1080p60", config(1080, 60, 6000), {Codec::h264, "h264_videotoolbox"}, kTarget, 0,
                   join({kGlobal, input("1920x1080", "60"), kAudioIn, kMaps,
                         {"-c:v", "h264_videotoolbox"}, kVideoToolbox, rate("6000", "120"),
                         {"-profile:v", "constrained_baseline"}, kColour, kOpus,
                         output("rtsp://app:tok@127.0.0.1:8554/sess1")})},
        StreamCase{"CpuH264At720p30", config(720, 30, 2500), {Codec::h264, "libx264"}, kTarget, 0,
                   join({kGlobal, input("1280x720", "30"), kAudioIn, kMaps, {"-c:v", "libx264"}, kCpu,
                         rate("2500", "60"), {"-profile:v", "baseline"}, kColour, kOpus,
                         output("rtsp://app:tok@127.0.0.1:8554/sess1")})},
        StreamCase{"VideoToolboxH265At1440p120", config(1440, 120, 20000), {Codec::h265, "hevc_videotoolbox"},
                   kTarget, 0,
                   join({kGlobal, input("2560x1440", "120"), kAudioIn, kMaps, {"-c:v", "hevc_videotoolbox"},
                         kVideoToolbox, rate("20000", "240"), {"-profile:v", "main"}, kColour, kOpus,
                         output("rtsp://app:tok@127.0.0.1:8554/sess1")})},
        StreamCase{"Av1HasNoProfileAndIsExperimental", config(1080, 90, 8000), {Codec::av1, "libsvtav1"}, kTarget, 0,
                   join({kGlobal, input("1920x1080", "90"), kAudioIn, kMaps, {"-c:v", "libsvtav1"}, kCpu,
                         rate("8000", "180"), kColour, kOpus, {"-strict", "experimental"},
                         output("rtsp://app:tok@127.0.0.1:8554/sess1")})},
        // A last part that only begins with "videotoolbox" is not VideoToolbox.
        StreamCase{"VideoToolboxLookalikeGetsCpuTuning", config(1080, 30, 4000), {Codec::h264, "h264_videotoolboxx"},
                   kTarget, 0,
                   join({kGlobal, input("1920x1080", "30"), kAudioIn, kMaps, {"-c:v", "h264_videotoolboxx"}, kCpu,
                         rate("4000", "60"), {"-profile:v", "baseline"}, kColour, kOpus,
                         output("rtsp://app:tok@127.0.0.1:8554/sess1")})},
        StreamCase{"PositiveOffsetBeforeAudioInput", config(720, 30, 2500), {Codec::h264, "libx264"}, kTarget, 250,
                   join({kGlobal, input("1280x720", "30"), kAudioIn, {"-itsoffset", "0.250"}, kMaps,
                         {"-c:v", "libx264"}, kCpu, rate("2500", "60"), {"-profile:v", "baseline"}, kColour, kOpus,
                         output("rtsp://app:tok@127.0.0.1:8554/sess1")})},
        StreamCase{"NegativeOffsetBeforeAudioInput", config(720, 30, 2500), {Codec::h264, "libx264"}, kTarget, -40,
                   join({kGlobal, input("1280x720", "30"), kAudioIn, {"-itsoffset", "-0.040"}, kMaps,
                         {"-c:v", "libx264"}, kCpu, rate("2500", "60"), {"-profile:v", "baseline"}, kColour, kOpus,
                         output("rtsp://app:tok@127.0.0.1:8554/sess1")})},
        // Password and path go into the URL exactly as given.
        StreamCase{"TargetInsertedUnescaped", config(720, 30, 2500), {Codec::h264, "libx264"},
                   {"01ABC/x", "p@ss:w", 65535}, 0,
                   join({kGlobal, input("1280x720", "30"), kAudioIn, kMaps, {"-c:v", "libx264"}, kCpu,
                         rate("2500", "60"), {"-profile:v", "baseline"}, kColour, kOpus,
                         output("rtsp://app:p@ss:w@127.0.0.1:65535/01ABC/x")})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamArgs, ResolutionsOtherThan720And1440AreFullHd) {
  for (std::uint32_t resolution : {1080u, 900u, 0u, 2160u}) {
    const auto a = transmitter::args::args(config(resolution, 30, 1000), {Codec::h264, "libx264"}, kTarget, 0);
    EXPECT_EQ(a.at(13), "1920x1080") << resolution;
  }
}

TEST(AudioOffset, ThreeDecimalsWithSign) {
  const std::pair<std::int32_t, const char*> cases[] = {
      {250, "0.250"}, {-40, "-0.040"}, {1, "0.001"}, {-1, "-0.001"}, {1000, "1.000"}, {-12345, "-12.345"},
      {INT32_MIN, "-2147483.648"}, {INT32_MAX, "2147483.647"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(transmitter::args::format_offset(ms), text) << ms;
}

TEST(ProbeArgs, HevcVideoToolboxExactList) {
  const Args expected{"-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "nv12", "-video_size",
                      "1280x720", "-framerate", "30", "-color_range", "tv", "-colorspace", "bt709", "-i", "pipe:3",
                      "-frames:v", "15", "-c:v", "hevc_videotoolbox", "-allow_sw", "0", "-realtime", "1",
                      "-prio_speed", "1", "-b:v", "2500k", "-maxrate", "2500k", "-bufsize", "2500k", "-bf", "0",
                      "-g", "60", "-profile:v", "main", "-f", "null", "-"};
  EXPECT_EQ(encoders::probe_args("hevc_videotoolbox", Codec::h265), expected);
}

TEST(ProbeArgs, CandidatesByCodecAndFamily) {
  const struct {
    const char* encoder;
    Codec codec;
    Args flags;
  } cases[] = {
      {"h264_videotoolbox", Codec::h264,
       join({{"-c:v", "h264_videotoolbox"}, kVideoToolbox, rate("2500", "60"), {"-profile:v", "constrained_baseline"}})},
      {"libx264", Codec::h264, join({{"-c:v", "libx264"}, kCpu, rate("2500", "60"), {"-profile:v", "baseline"}})},
      {"libx265", Codec::h265, join({{"-c:v", "libx265"}, kCpu, rate("2500", "60"), {"-profile:v", "main"}})},
      {"av1_videotoolbox", Codec::av1, join({{"-c:v", "av1_videotoolbox"}, kVideoToolbox, rate("2500", "60")})},
  };
  for (const auto& c : cases) {
    const Args expected = join({{"-hide_banner", "-loglevel", "error"}, input("1280x720", "30"), {"-frames:v", "15"},
                                c.flags, {"-f", "null", "-"}});
    EXPECT_EQ(encoders::probe_args(c.encoder, c.codec), expected) << c.encoder;
  }
}

TEST(Vendor, LastPartOrCpu) {
  const std::pair<const char*, const char*> cases[] = {
      {"h264_videotoolbox", "videotoolbox"}, {"hevc_videotoolbox", "videotoolbox"}, {"libx264", "cpu"},
      {"h264_videotoolboxx", "videotoolboxx"}, {"a_b_c", "c"}, {"trailing_", ""}, {"", "cpu"}};
  for (const auto& [name, vendor] : cases) EXPECT_EQ(encoders::vendor(name), vendor) << name;
}

TEST(ShouldProbe, SkipsFailedVendorsOnly) {
  const std::set<std::string, std::less<>> none;
  const std::set<std::string, std::less<>> videotoolbox{"videotoolbox"};
  for (const char* name : {"h264_videotoolbox", "hevc_videotoolbox", "libx264"})
    EXPECT_TRUE(encoders::should_probe(name, Codec::h264, none)) << name;
  EXPECT_FALSE(encoders::should_probe("hevc_videotoolbox", Codec::h265, videotoolbox));
  EXPECT_TRUE(encoders::should_probe("libx264", Codec::h264, videotoolbox));
}

}  // namespace
