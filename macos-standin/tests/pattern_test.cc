// The synthetic frames carry their number through a real encoder, so end-to-end tests can check what arrived.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "standin/synth.h"
#include "support.h"
#include "test_support/temp_dir.h"

namespace standin {
namespace {

namespace fs = std::filesystem;

// Packs a pattern frame's planes without their row padding, as the capture side copies them.
std::string packed(std::size_t w, std::size_t h, std::uint64_t n) {
  auto image = synth::pattern_frame(w, h, n, 1);
  std::string out;
  // In NV12 both planes have w bytes a row: one luma byte a pixel, then half as many chroma pairs
  // in half as many rows. A 320 x 192 frame packs to 61440 + 30720 = 92160 bytes.
  for (std::size_t plane = 0; plane < 2; ++plane) {
    const std::uint8_t* base = image->mutable_plane(plane);
    for (std::size_t r = 0; r < image->height_of_plane(plane); ++r)
      out.append(reinterpret_cast<const char*>(base + r * image->bytes_per_row_of_plane(plane)), w);
  }
  return out;
}

TEST(Pattern, EveryByteOfBothPlanesIsDrawnPaddingIncluded) {
  // The planes are not cleared before drawing: memory left dirty by an earlier buffer must not show through.
  constexpr std::size_t w = 322, h = 190;
  // Copies full rows, padding included, unlike `packed`, so stale bytes beyond the visible width
  // are compared too.
  const auto whole = [](const cv::PixelBufferRef& image) {
    std::string out;
    for (std::size_t plane = 0; plane < 2; ++plane)
      out.append(reinterpret_cast<const char*>(image->mutable_plane(plane)),
                 image->height_of_plane(plane) * image->bytes_per_row_of_plane(plane));
    return out;
  };
  const std::string first = whole(synth::pattern_frame(w, h, 9, 3));
  for (int round = 0; round < 3; ++round) {
    {
      // The inner scope releases the dirtied frame before the next one is drawn, which gives that
      // one the chance to get the same memory. The fill byte changes each round, from 0xA5 to
      // 0xA7.
      auto dirty = synth::pattern_frame(w, h, 9, 3);
      for (std::size_t plane = 0; plane < 2; ++plane)
        std::fill_n(dirty->mutable_plane(plane), dirty->height_of_plane(plane) * dirty->bytes_per_row_of_plane(plane),
                    std::uint8_t(0xA5 + round));
    }
    EXPECT_EQ(whole(synth::pattern_frame(w, h, 9, 3)), first) << "round " << round;
  }
}

TEST(Pattern, FrameNumbersSurviveH264) {
  const fs::path ffmpeg = "/usr/bin/ffmpeg";
  if (!fs::exists(ffmpeg)) GTEST_SKIP() << "no FFmpeg";
  const test_support::TempDir dir("standin-pattern");
  const fs::path raw = dir.path() / "in.nv12", coded = dir.path() / "out.mp4", back = dir.path() / "back.nv12";
  // The numbers run from 1000 to 1011 and so differ from the frame's position in the file. A
  // reader that gave back the position would fail.
  constexpr std::size_t w = 320, h = 192, frames = 12, first = 1000;
  {
    // The scope closes the stream, so all bytes are in the file before the encoder opens it.
    std::ofstream f(raw, std::ios::binary);
    for (std::size_t n = first; n < first + frames; ++n) f << packed(w, h, n);
  }
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  // Raw video has no header, so pixel format, size and rate must stand before `-i`, where they
  // describe the input. The arguments go to the program directly, without a shell.
  const std::vector<std::string> encode = {ffmpeg, "-v", "error", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", size,
                                           "-r", "30", "-i", raw, "-c:v", "libx264", "-preset", "ultrafast", "-y",
                                           coded};
  ASSERT_EQ(testing::exit_code({.argv = encode}), 0);
  const std::vector<std::string> decode = {ffmpeg, "-v", "error", "-i", coded, "-f", "rawvideo", "-pix_fmt", "nv12",
                                           "-y", back};
  ASSERT_EQ(testing::exit_code({.argv = decode}), 0);
  const std::string decoded = test_support::read_file(back);
  // 320 * 192 * 3 / 2 is 92160 bytes, so the 12 frames make 1105920. The size is asserted first
  // because the loop below reads at offsets computed from it.
  const std::size_t frame_bytes = w * h * 3 / 2;
  ASSERT_EQ(decoded.size(), frames * frame_bytes);
  for (std::size_t i = 0; i < frames; ++i) {
    // The decoded file has no row padding and each frame starts with its luma plane, so w serves
    // as the row stride and the chroma is not needed to read the number.
    const auto* luma = reinterpret_cast<const std::uint8_t*>(decoded.data() + i * frame_bytes);
    EXPECT_EQ(synth::read_frame_number(luma, w, h), first + i);
  }
}

}  // namespace
}  // namespace standin
