#pragma once
// CoreVideo-like pixel buffers: planes with padded rows, locked before their bytes are read.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "standin/error.h"

namespace standin::cv {

constexpr std::uint32_t kPixelFormat420YpCbCr8BiPlanarVideoRange = fourcc("420v");
inline constexpr const char* kYCbCrMatrix_ITU_R_709_2 = "ITU_R_709_2";

using Return = std::int32_t;
constexpr Return kReturnSuccess = 0;
constexpr Return kReturnError = -6660;
constexpr Return kReturnInvalidArgument = -6661;
constexpr std::uint64_t kLockReadOnly = 1;

/// An allocator whose value-less construction leaves bytes as they are, so a plane that its producer overwrites
/// whole is not cleared first.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

/// One picture in memory. Shared between its producer and readers; plane bytes are reachable only while locked.
class PixelBuffer {
 public:
  /// One plane: width and height in samples, rows of bytes_per_row bytes (at least width).
  using Bytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;
  struct Plane {
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t bytes_per_row = 0;
    Bytes bytes;
  };

  PixelBuffer(std::uint32_t pixel_format, std::size_t width, std::size_t height, std::vector<Plane> planes);

  /// A bi-planar 4:2:0 buffer ('420v') whose rows hold bytes_per_row bytes (>= width), zero-filled or, for a
  /// producer that writes every byte of both planes (padding included), left unset.
  enum class Fill { zero, none };
  static std::shared_ptr<PixelBuffer> make_nv12(std::size_t width, std::size_t height, std::size_t bytes_per_row,
                                                Fill fill = Fill::zero);

  std::uint32_t pixel_format() const { return format_; }
  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  std::size_t plane_count() const { return planes_.size(); }
  std::size_t width_of_plane(std::size_t plane) const;
  std::size_t height_of_plane(std::size_t plane) const;
  std::size_t bytes_per_row_of_plane(std::size_t plane) const;

  Return lock_base_address(std::uint64_t flags);
  Return unlock_base_address(std::uint64_t flags);
  /// The plane's first byte; null while unlocked or for a plane that does not exist.
  const std::uint8_t* base_address_of_plane(std::size_t plane) const;

  /// Producer access to a plane's bytes (no lock needed before the buffer is handed out).
  std::uint8_t* mutable_plane(std::size_t plane);
  /// Scripted fault: every later lock fails with kReturnError.
  void refuse_locks() { refuse_locks_ = true; }

 private:
  std::uint32_t format_;
  std::size_t width_;
  std::size_t height_;
  std::vector<Plane> planes_;
  std::atomic<int> locks_{0};
  std::atomic<bool> refuse_locks_{false};
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

}  // namespace standin::cv
