/*
 * Opens paths so that only regular files come back, and moves whole contents through a descriptor.
 * The openers build on one another: `open_regular_with` does the checks, `open_single_link` adds a
 * link count test, and `create_fresh_with` removes the old name first. The checks look at the open
 * descriptor rather than the path, so renaming or replacing the path afterwards does not change
 * which file was checked.
 */
#include "core/util/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/util/system_error.h"

namespace util {
namespace {

int open_by_system(const std::filesystem::path& path, int flags, mode_t mode) {
  return ::open(path.c_str(), flags, mode);
}
int unlink_by_system(const std::filesystem::path& path) { return ::unlink(path.c_str()); }

}  // namespace

util::Result<UniqueFd, std::error_code> open_regular(const std::filesystem::path& path, int flags, mode_t mode,
                                                     Links links) {
  return open_regular_with(open_by_system, path, flags, mode, links);
}

util::Result<UniqueFd, std::error_code> open_regular_with(const OpenCall& open, const std::filesystem::path& path,
                                                          int flags, mode_t mode, Links links) {
  const auto error = [](int e) { return util::Err{std::error_code(e, std::system_category())}; };
  // O_NONBLOCK: a planted FIFO fails or opens at once instead of waiting for a peer, and is then refused below.
  const int nofollow = links == Links::refuse ? O_NOFOLLOW : 0;
  UniqueFd fd(open(path, flags | nofollow | O_NONBLOCK | O_CLOEXEC, mode));
  // ENXIO: a FIFO opened for writing that no reader holds, or a socket; either is another kind of file.
  if (!fd) return error(errno == ENXIO ? EINVAL : errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return error(errno);
  if (!S_ISREG(st.st_mode)) return error(EINVAL);
  // O_NONBLOCK matters only for the open. It is cleared here, even if the caller passed it in
  // `flags`, and the other status flags are kept.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return error(errno);
  return fd;
}

util::Result<UniqueFd, std::error_code> open_single_link(const std::filesystem::path& path, int flags, mode_t mode) {
  auto fd = open_regular(path, flags, mode);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return util::Err{last_error()};
  // More than one link means the same file is reachable under another name. A count of 0, a file
  // already unlinked, passes.
  if (st.st_nlink > 1) return util::Err{std::error_code(EMLINK, std::system_category())};
  return fd;
}

util::Result<UniqueFd, std::error_code> create_fresh(const std::filesystem::path& path, mode_t mode) {
  return create_fresh_with(unlink_by_system, open_by_system, path, mode);
}

util::Result<UniqueFd, std::error_code> create_fresh_with(const UnlinkCall& unlink, const OpenCall& open,
                                                          const std::filesystem::path& path, mode_t mode) {
  if (unlink(path) != 0 && errno != ENOENT) return util::Err{last_error()};
  // O_EXCL fails with EEXIST if the name reappears after the unlink, so success means a newly
  // created file.
  return open_regular_with(open, path, O_WRONLY | O_CREAT | O_EXCL, mode);
}

// Reads from the descriptor's current offset; on an error the part already read is dropped.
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

util::Result<util::Unit, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes while some remain becomes EIO, because retrying it could loop forever.
    if (n <= 0) return util::Err{std::error_code(n < 0 ? errno : EIO, std::generic_category())};
    // After a short write only the rest is sent: if 4 of 10 bytes were taken, 6 remain.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return util::Unit{};
}

}  // namespace util
