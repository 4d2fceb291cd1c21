/*
 * Holds planar pixel data behind a lock count: readers lock, fetch plane addresses and unlock, and
 * get null addresses while no lock is held. Plane queries with an index out of range return zero
 * or null.
 */
#include "standin/cv.h"

namespace standin::cv {

PixelBuffer::PixelBuffer(std::uint32_t pixel_format, std::size_t width, std::size_t height, std::vector<Plane> planes)
    : format_(pixel_format), width_(width), height_(height), planes_(std::move(planes)) {}

// Both planes use the same row size, as chroma has half the columns but two bytes in each. At
// 1280x720 with 1344-byte rows, luma takes 967,680 bytes and chroma 483,840.
std::shared_ptr<PixelBuffer> PixelBuffer::make_nv12(std::size_t width, std::size_t height, std::size_t bytes_per_row,
                                                    Fill fill) {
  // A row shorter than the picture is widened to fit it.
  if (bytes_per_row < width) bytes_per_row = width;
  std::vector<Plane> planes;
  planes.push_back(Plane{width, height, bytes_per_row, {}});
  planes.push_back(Plane{width / 2, height / 2, bytes_per_row, {}});
  for (Plane& p : planes) {
    // resize() default-constructs through the allocator (bytes left unset); the zero fill is asked for explicitly.
    if (fill == Fill::zero)
      p.bytes.assign(bytes_per_row * p.height, 0);
    else
      p.bytes.resize(bytes_per_row * p.height);
  }
  return std::make_shared<PixelBuffer>(kPixelFormat420YpCbCr8BiPlanarVideoRange, width, height, std::move(planes));
}

std::size_t PixelBuffer::width_of_plane(std::size_t plane) const {
  return plane < planes_.size() ? planes_[plane].width : 0;
}
std::size_t PixelBuffer::height_of_plane(std::size_t plane) const {
  return plane < planes_.size() ? planes_[plane].height : 0;
}
std::size_t PixelBuffer::bytes_per_row_of_plane(std::size_t plane) const {
  return plane < planes_.size() ? planes_[plane].bytes_per_row : 0;
}

Return PixelBuffer::lock_base_address(std::uint64_t) {
  // A refused lock leaves the count unchanged, so it must not be paired with an unlock.
  if (refuse_locks_) return kReturnError;
  ++locks_;
  return kReturnSuccess;
}

Return PixelBuffer::unlock_base_address(std::uint64_t) {
  int held = locks_.load();
  // A failed exchange reloads held, so the loop retries with the current count. It never goes
  // below zero, even with concurrent unlocks, and an unlock without a lock is reported as an
  // invalid argument.
  while (held > 0 && !locks_.compare_exchange_weak(held, held - 1)) {
  }
  return held > 0 ? kReturnSuccess : kReturnInvalidArgument;
}

const std::uint8_t* PixelBuffer::base_address_of_plane(std::size_t plane) const {
  if (locks_.load() == 0 || plane >= planes_.size() || planes_[plane].bytes.empty()) return nullptr;
  return planes_[plane].bytes.data();
}

// Works without a lock, unlike the read-only address.
std::uint8_t* PixelBuffer::mutable_plane(std::size_t plane) {
  return plane < planes_.size() ? planes_[plane].bytes.data() : nullptr;
}

}  // namespace standin::cv
