// Opening files at paths that another program may have prepared, so that whatever was planted there (a link, a
// FIFO, a device, a folder) is never followed, emptied or waited on; reading a descriptor to its end and writing
// all of a buffer to one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/util/result.h"
#include "core/util/unique_fd.h"

namespace util {

/// Whether `open_regular` follows a symbolic link at the path to the regular file it names.
enum class Links { refuse, follow };

/// Opens `path` with `flags` (O_CREAT creates it with `mode` before the umask) only when it is a regular file: a
/// symbolic link at the path is refused unless `links` says to follow it, and a FIFO, device, socket or folder
/// there is refused without waiting for a peer. The caller truncates after this succeeds, so nothing else is ever
/// emptied. The descriptor is close-on-exec and blocking. The error is the system's (ENOENT when nothing is there,
/// ELOOP for a refused link, EINVAL for another kind of file).
util::Result<UniqueFd, std::error_code> open_regular(const std::filesystem::path& path, int flags, mode_t mode = 0,
                                                     Links links = Links::refuse);

/// An open(2)-shaped call: the descriptor, or -1 with errno.
using OpenCall = std::function<int(const std::filesystem::path& path, int flags, mode_t mode)>;

/// `open_regular` with `open` in place of open(2), for a path that a platform's call reaches its own way; the same
/// flags are added and the same checks made on what it opened.
util::Result<UniqueFd, std::error_code> open_regular_with(const OpenCall& open, const std::filesystem::path& path,
                                                          int flags, mode_t mode = 0, Links links = Links::refuse);

/// `open_regular` for a file that is kept or appended to rather than created anew: refused (EMLINK) when the file
/// has another name besides `path` (a hard link planted there), so writing to it changes nothing under any other
/// name. The caller truncates only after this succeeds.
util::Result<UniqueFd, std::error_code> open_single_link(const std::filesystem::path& path, int flags, mode_t mode = 0);

/// An unlink(2)-shaped call: 0, or -1 with errno.
using UnlinkCall = std::function<int(const std::filesystem::path& path)>;

/// A new, empty regular file at `path`, open for writing (created with `mode` before the umask), for a name that
/// another program may know beforehand: whatever stands there (a file, a symbolic or hard link, a FIFO) is removed
/// first, so nothing it names is followed, emptied, written or waited on, and the file is created exclusively, so
/// something planted between the two makes this fail (EEXIST) instead of being used. A folder there is not removed
/// (unlink's error). The error is the system's.
util::Result<UniqueFd, std::error_code> create_fresh(const std::filesystem::path& path, mode_t mode);

/// `create_fresh` with `unlink` and `open` in place of unlink(2) and open(2), as `open_regular_with`.
util::Result<UniqueFd, std::error_code> create_fresh_with(const UnlinkCall& unlink, const OpenCall& open,
                                                          const std::filesystem::path& path, mode_t mode);

/// Everything `fd` has left to read, up to its end (an interrupted read is made again). The error is errno's, in
/// the generic category.
util::Result<std::string, std::error_code> read_all(int fd);

/// Writes all of `bytes` to `fd`, again after a short or interrupted write. The error is errno's (EIO for a write
/// that took nothing); how much was written before it is not told.
util::Result<util::Unit, std::error_code> write_all(int fd, std::string_view bytes);

}  // namespace util
