// Opening files in the program's own folders so that whatever was planted at the path is left alone, and reading
// a descriptor to its end.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/util/result.h"
#include "core/util/unique_fd.h"

namespace util {

/// Opens `path` with `flags` (O_CREAT creates it with `mode` before the umask) only when it is a regular file: a
/// symbolic link at the path is not followed, and a FIFO, device or folder there is refused without waiting for a
/// peer. The caller truncates after this succeeds, so nothing else is ever emptied. The descriptor is
/// close-on-exec and blocking. The error is the system's (ELOOP for a link, EINVAL for another kind of file).
util::Result<UniqueFd, std::error_code> open_regular(const std::filesystem::path& path, int flags, mode_t mode = 0);

/// Everything `fd` has left to read, up to its end (an interrupted read is made again). The error is errno's, in
/// the generic category.
util::Result<std::string, std::error_code> read_all(int fd);

}  // namespace util
