// Executable images the program carries, written out into a folder when no other copy is configured.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace carried {

/// The FFmpeg image embedded at build time.
std::span<const unsigned char> ffmpeg();

/// True when the file at `path` is a regular file holding exactly `image`. Anything else there (a link, FIFO,
/// folder, device) is not opened for reading and gives false at once.
bool same(const std::filesystem::path& path, std::span<const unsigned char> image);

/// Whether a file named `file` in the folder is an older written-out copy of `name` or a leftover temporary file
/// ("{name}-" followed by digits only or nothing, or by a rest of at least four characters ending in ".tmp"). Pure.
bool stale_copy(std::string_view file, std::string_view name);

/// Writes `image` as "{name}-{size}" in `folder` (temporary file and rename, mode 0755) unless an identical copy
/// is there, then removes older copies and leftover temporary files. The error is the system's description. A
/// link, FIFO, folder or device at the target or at the temporary name was put there by another program: it is
/// neither waited on nor replaced, and the image counts as not written (the error of refusing it: EINVAL, ELOOP for
/// a link, EISDIR for a folder).
util::Result<std::filesystem::path> extract(std::span<const unsigned char> image, const std::filesystem::path& folder,
                                            std::string_view name);

}  // namespace carried
