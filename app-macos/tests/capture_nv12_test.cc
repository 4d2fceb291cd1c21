// Packing captured planes into the video pipe's NV12 layout, and the black frame.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <numeric>
#include <stdexcept>

#include "mac/capture/nv12.h"

namespace {

using capture::nv12::copy_plane;

/// `size` bytes that end right at an inaccessible page, so reading one byte past them faults (without
/// sanitizers as well).
class GuardedBytes {
 public:
  // Maps whole pages for the data plus one guard page, then places the bytes so that their end
  // meets the guard. With 4096-byte pages, 64 bytes take one data page: the mapping is 8192 bytes
  // long and the data starts at offset 4032.
  explicit GuardedBytes(std::size_t size) : size_(size) {
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    const std::size_t data_pages = (size + page - 1) / page;
    length_ = (data_pages + 1) * page;
    void* p = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap");
    base_ = static_cast<std::uint8_t*>(p);
    if (::mprotect(base_ + data_pages * page, page, PROT_NONE) != 0) throw std::runtime_error("mprotect");
    data_ = base_ + data_pages * page - size;
  }
  // Unmaps from the page-aligned base, since data_ usually points into the middle of a page.
  ~GuardedBytes() { ::munmap(base_, length_); }
  // A copy would unmap the same pages a second time.
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  std::uint8_t* data() { return data_; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }

 private:
  std::size_t size_;
  std::size_t length_ = 0;
  std::uint8_t* base_ = nullptr;
  std::uint8_t* data_ = nullptr;
};

// Pixel values stop at 250, so a padding byte that slips into a packed row can't pass for a pixel.
constexpr std::uint8_t kPad = 0xFF;

// A plane whose pixel (r, c) holds (r * 7 + c) % 251 and whose padding holds kPad.
void fill_plane(std::uint8_t* p, std::size_t bytes_per_row, std::size_t width, std::size_t rows, std::size_t size) {
  // Padding goes down first over the whole plane, and the pixels then overwrite their part of each
  // row. The size test in the inner loop keeps a plane shorter than rows times stride from being
  // written past its end.
  std::memset(p, kPad, size);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < width && r * bytes_per_row + c < size; ++c)
      p[r * bytes_per_row + c] = std::uint8_t((r * 7 + c) % 251);
}

struct PlaneCase {
  const char* name;
  std::size_t width, bytes_per_row, rows;
  std::size_t plane_size;  // 0: rows x bytes per row
};

class CopyPlane : public ::testing::TestWithParam<PlaneCase> {};

TEST_P(CopyPlane, AppendsExactlyTheRowsWithoutPaddingAndNeverReadsPastThePlane) {
  const PlaneCase& c = GetParam();
  const std::size_t size = c.plane_size ? c.plane_size : c.rows * c.bytes_per_row;
  GuardedBytes plane(size);
  fill_plane(plane.data(), c.bytes_per_row, c.width, c.rows, size);
  std::vector<std::uint8_t> dest{1, 2, 3};  // earlier content stays in front
  ASSERT_TRUE(copy_plane(plane.span(), c.bytes_per_row, c.width, c.rows, dest));
  ASSERT_EQ(dest.size(), 3 + c.rows * c.width);
  EXPECT_EQ(dest[0], 1);
  for (std::size_t r = 0; r < c.rows; ++r)
    for (std::size_t col = 0; col < c.width; ++col)
      ASSERT_EQ(dest[3 + r * c.width + col], (r * 7 + col) % 251) << "row " << r << " column " << col;
}

// Every stride is at least the width. In last_row_without_padding the plane has 3 * 2048 + 1920 =
// 8064 bytes instead of 8192, so a copy that reads a full stride for the last row runs into the
// guard page.
INSTANTIATE_TEST_SUITE_P(
    Strides, CopyPlane,
    ::testing::Values(PlaneCase{"tight_1080p_luma", 1920, 1920, 1080, 0},
                      PlaneCase{"tight_1080p_chroma", 1920, 1920, 540, 0},
                      PlaneCase{"padded_2048_at_1920", 1920, 2048, 1080, 0},
                      PlaneCase{"padded_odd_stride", 1280, 1344, 9, 0},
                      PlaneCase{"last_row_without_padding", 1920, 2048, 4, 3 * 2048 + 1920},
                      PlaneCase{"one_row", 64, 128, 1, 64}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CopyPlaneRefuses, RowsNarrowerThanTheWidthOrAShortPlaneAppendNothing) {
  struct Case {
    std::size_t width, bytes_per_row, rows, plane_size;
  };
  // In order: a stride below the width, a last row one byte short (8063 of 8064), a tight plane
  // one byte short (191 of 192), and a stride of zero.
  for (const Case& c : {Case{1920, 1600, 4, 4 * 1600}, Case{1920, 2048, 4, 3 * 2048 + 1919}, Case{64, 64, 3, 191},
                        Case{64, 0, 2, 128}}) {
    GuardedBytes plane(c.plane_size);
    std::memset(plane.data(), 9, c.plane_size);
    std::vector<std::uint8_t> dest;
    EXPECT_FALSE(copy_plane(plane.span(), c.bytes_per_row, c.width, c.rows, dest)) << c.bytes_per_row;
    // Rows that would still have fit are not appended either, so a refusal leaves no partial frame
    // behind.
    EXPECT_TRUE(dest.empty());
  }
}

TEST(Black, IsVideoRangeBlackLumaThenNeutralChroma) {
  for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{1920, 1080}, {1280, 720}, {2560, 1440}, {2, 2}}) {
    const auto frame = capture::nv12::black(w, h);
    ASSERT_EQ(frame.size(), w * h * 3 / 2);
    // Luma is one byte per pixel. The interleaved chroma that follows takes half as many, so 2x2
    // gives 4 bytes of 16 and then 2 bytes of 128.
    EXPECT_EQ(std::count(frame.begin(), frame.begin() + std::ptrdiff_t(w * h), 16), std::ptrdiff_t(w * h));
    EXPECT_EQ(std::count(frame.begin() + std::ptrdiff_t(w * h), frame.end(), 128), std::ptrdiff_t(w * h / 2));
  }
  EXPECT_EQ(capture::nv12::black(1920, 1080).size(), 3'110'400u);
}

}  // namespace
