#include "mac/capture/nv12.h"

#include <algorithm>

namespace capture::nv12 {

bool copy_plane(std::span<const std::uint8_t> plane, std::size_t bytes_per_row, std::size_t width, std::size_t rows,
                std::vector<std::uint8_t>& dest) {
  if (rows == 0 || width == 0) return true;
  // The last row needs only `width` bytes, so a plane cut right after its last pixel is still complete.
  if (bytes_per_row < width || plane.size() / bytes_per_row < rows - 1 ||
      plane.size() - (rows - 1) * bytes_per_row < width)
    return false;
  if (bytes_per_row == width) {
    dest.insert(dest.end(), plane.data(), plane.data() + rows * width);
    return true;
  }
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint8_t* row = plane.data() + r * bytes_per_row;
    dest.insert(dest.end(), row, row + width);
  }
  return true;
}

std::vector<std::uint8_t> black(std::size_t width, std::size_t height) {
  std::vector<std::uint8_t> frame(frame_bytes(width, height), 128);
  std::fill_n(frame.begin(), width * height, std::uint8_t{16});
  return frame;
}

}  // namespace capture::nv12
