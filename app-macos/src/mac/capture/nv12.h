// NV12 frames as the video pipe carries them: the luma plane (height rows of exactly width bytes), then the
// interleaved Cb/Cr plane (height / 2 rows of width bytes), with no padding, header or separator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace capture::nv12 {

/// Bytes of one packed frame: width x height x 3 / 2.
constexpr std::size_t frame_bytes(std::size_t width, std::size_t height) { return width * height * 3 / 2; }

/// Appends `rows` rows of `width` bytes from `plane`, whose rows start every `bytes_per_row` bytes, to `dest`:
/// one copy when the rows carry no padding, else one per row leaving the padding out. Never reads outside
/// `plane`: when it is too short for that many rows (for example bytes per row below the width) nothing is
/// appended and the answer is false.
bool copy_plane(std::span<const std::uint8_t> plane, std::size_t bytes_per_row, std::size_t width, std::size_t rows,
                std::vector<std::uint8_t>& dest);

/// The black frame: width x height bytes of 16 (luma), then the rest of frame_bytes of 128 (neutral chroma),
/// both in video range.
std::vector<std::uint8_t> black(std::size_t width, std::size_t height);

}  // namespace capture::nv12
