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

extern "C" const unsigned char cindral_carried_ffmpeg[];
extern "C" const unsigned char cindral_carried_ffmpeg_end[];

namespace carried {
namespace fs = std::filesystem;
namespace {

constexpr size_t kChunk = 1 << 20;

std::string errno_text() { return std::strerror(errno); }

// Whether the file at `path` holds exactly `image`: false when nothing readable is there; an error when something
// other than a regular file stands there (a link, FIFO, folder or device that another program put in the support
// folder), which is never opened for reading, so it cannot hold up the start. A folder's error is the one renaming
// over it would give.
util::Result<bool, std::error_code> holds(const fs::path& path, std::span<const unsigned char> image) {
  auto file = util::open_regular(path, O_RDONLY);
  if (!file) {
    const auto e = file.error();
    std::error_code ignored;
    if (e == std::errc::invalid_argument && fs::is_directory(fs::symlink_status(path, ignored)))
      return util::Err{std::make_error_code(std::errc::is_a_directory)};
    if (e == std::errc::too_many_symbolic_link_levels || e == std::errc::invalid_argument) return util::Err{e};
    return false;
  }
  struct stat st {};
  bool equal = ::fstat(file->get(), &st) == 0 && static_cast<size_t>(st.st_size) == image.size();
  std::vector<unsigned char> chunk(equal ? std::min(kChunk, image.size()) : 0);
  for (size_t at = 0; equal && at < image.size();) {
    ssize_t n = ::read(file->get(), chunk.data(), std::min(kChunk, image.size() - at));
    if (n < 0 && errno == EINTR) continue;
    equal = n > 0 && std::memcmp(chunk.data(), image.data() + at, static_cast<size_t>(n)) == 0;
    at += n > 0 ? static_cast<size_t>(n) : 0;
  }
  return equal;
}

// Step 4: the image in the temporary file, created or truncated (only a regular file is), then made executable.
util::Result<util::Unit> write_temporary(const fs::path& temp, std::span<const unsigned char> image) {
  auto file = util::open_regular(temp, O_WRONLY | O_CREAT, 0644);
  if (!file) return util::err(file.error().message());
  const std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
  if (::ftruncate(file->get(), 0) != 0) return util::err(errno_text());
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
  auto present = holds(path, image);
  return present && *present;
}

util::Result<fs::path> extract(std::span<const unsigned char> image, const fs::path& folder, std::string_view name) {
  std::string file = fmt::format("{}-{}", name, image.size());
  fs::path target = folder / file;
  auto present = holds(target, image);
  if (!present) return util::err(present.error().message());  // not ours to replace
  if (!*present) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return util::err(ec.message());
    fs::path temp = folder / fmt::format("{}.{}.tmp", file, ::getpid());
    if (auto written = write_temporary(temp, image); !written) return util::err(written.error());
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
