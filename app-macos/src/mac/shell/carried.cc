#include "mac/shell/carried.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/util/regular_file.h"
#include "core/util/trusted.h"

extern "C" const unsigned char cindral_carried_ffmpeg[];
extern "C" const unsigned char cindral_carried_ffmpeg_end[];

namespace carried {
namespace fs = std::filesystem;
namespace {

constexpr size_t kChunk = 1 << 20;

std::string errno_text() { return std::strerror(errno); }

// The image in a temporary file created anew (whatever stood at its name removed first, never followed,
// written or waited on), then made executable.
util::Result<util::Unit> write_temporary(const fs::path& temp, std::span<const unsigned char> image) {
  auto file = util::create_fresh(temp, 0644);
  if (!file) return util::err(file.error().message());
  const std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
  if (auto written = util::write_all(file->get(), bytes); !written) return util::err(written.error().message());
  if (::fchmod(file->get(), 0755) != 0 || ::close(file->release()) != 0) return util::err(errno_text());
  return util::Unit{};
}

void clean_up(const fs::path& folder, std::string_view name, const fs::path& target) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (stale_copy(it->path().filename().string(), name) && it->path() != target) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace

bool stale_copy(std::string_view file, std::string_view name) {
  if (file.size() <= name.size() || file.substr(0, name.size()) != name || file[name.size()] != '-') {
    return false;
  }
  std::string_view rest = file.substr(name.size() + 1);
  bool digits = std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits || (rest.size() >= 4 && rest.ends_with(".tmp"));
}

std::span<const unsigned char> ffmpeg() {
  return {cindral_carried_ffmpeg, static_cast<size_t>(cindral_carried_ffmpeg_end - cindral_carried_ffmpeg)};
}

bool same(const fs::path& path, std::span<const unsigned char> image) {
  // A link is not followed and a FIFO not waited on: either is simply not the image.
  auto file = util::open_regular(path, O_RDONLY);
  if (!file) return false;
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || static_cast<size_t>(st.st_size) != image.size()) return false;
  std::vector<unsigned char> chunk(std::min(kChunk, image.size()));
  for (size_t at = 0; at < image.size();) {
    const ssize_t n = ::read(file->get(), chunk.data(), std::min(kChunk, image.size() - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || std::memcmp(chunk.data(), image.data() + at, static_cast<size_t>(n)) != 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

util::Result<fs::path> extract(std::span<const unsigned char> image, const fs::path& folder, std::string_view name) {
  std::string file = fmt::format("{}-{}", name, image.size());
  fs::path target = folder / file;
  if (!same(target, image)) {
    if (auto ec = util::make_folders(folder)) return util::err(ec.message());
    fs::path temp = folder / fmt::format("{}.{}.tmp", file, ::getpid());
    if (auto written = write_temporary(temp, image); !written) return util::err(written.error());
    // The rename replaces whatever is at the target (a link itself, never what it names); only a folder stays.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      std::string rename_error = errno_text();
      ::unlink(temp.c_str());
      if (!same(target, image)) return util::err(rename_error);  // unless another process put it in place
    }
  }
  clean_up(folder, name, target);
  return target;
}

}  // namespace carried
