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

extern "C" const unsigned char cindral_carried_ffmpeg[];
extern "C" const unsigned char cindral_carried_ffmpeg_end[];

namespace carried {
namespace fs = std::filesystem;
namespace {

constexpr size_t kChunk = 1 << 20;

std::string errno_text() { return std::strerror(errno); }

bool write_all(int fd, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool equal = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == image.size();
  std::vector<unsigned char> chunk(equal ? std::min(kChunk, image.size()) : 0);
  for (size_t at = 0; equal && at < image.size();) {
    ssize_t n = ::read(fd, chunk.data(), std::min(kChunk, image.size() - at));
    if (n < 0 && errno == EINTR) continue;
    equal = n > 0 && std::memcmp(chunk.data(), image.data() + at, static_cast<size_t>(n)) == 0;
    at += n > 0 ? static_cast<size_t>(n) : 0;
  }
  ::close(fd);
  return equal;
}

util::Result<fs::path> extract(std::span<const unsigned char> image, const fs::path& folder, std::string_view name) {
  std::string file = fmt::format("{}-{}", name, image.size());
  fs::path target = folder / file;
  if (!same(target, image)) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return util::err(ec.message());
    fs::path temp = folder / fmt::format("{}.{}.tmp", file, ::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return util::err(errno_text());
    bool written = write_all(fd, image) && ::fchmod(fd, 0755) == 0;
    std::string error = written ? "" : errno_text();
    if (::close(fd) != 0 && written) {
      written = false;
      error = errno_text();
    }
    if (!written) return util::err(error);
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
