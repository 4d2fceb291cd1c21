#include "core/util/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace util {

util::Result<UniqueFd, std::error_code> open_regular(const std::filesystem::path& path, int flags, mode_t mode) {
  const auto error = [](int e) { return util::Err{std::error_code(e, std::system_category())}; };
  // O_NONBLOCK: a planted FIFO fails or opens at once instead of waiting for a reader, and is then refused below.
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) return error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return error(errno);
  if (!S_ISREG(st.st_mode)) return error(EINVAL);
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return error(errno);
  return fd;
}

util::Result<std::string, std::error_code> read_all(int fd) {
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Err{std::error_code(errno, std::generic_category())};
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace util
