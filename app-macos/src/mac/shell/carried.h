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

/// True when the file at `path` is a regular file holding exactly `image` (compared in chunks of 1 MiB). Anything
/// else there (a link, which is not followed, a FIFO, which is not waited on, a folder, a device) gives false at
/// once, as does a file that cannot be opened for reading.
bool same(const std::filesystem::path& path, std::span<const unsigned char> image);

/// Whether a file named `file` in the folder is an older written-out copy of `name` or a leftover temporary file
/// ("{name}-" followed by digits only or nothing, or by a rest of at least four characters ending in ".tmp"). Pure.
bool stale_copy(std::string_view file, std::string_view name);

/// Writes `image` as "{name}-{size}" in `folder` unless `same` finds it there: the folder and its missing parents
/// are created (closed to group and others, util::make_folders), the image goes into "{name}-{size}.{pid}.tmp",
/// created anew (whatever stood at that name is removed first), made mode 0755 and renamed over the target, which
/// replaces whatever is there (a link itself, never what it names; a FIFO without opening it); a failed rename
/// removes the temporary file and is the error unless the target holds the image by then (a folder at the target
/// gives the rename's error). Then older copies and leftover temporary files are removed. The error is the system's
/// description.
util::Result<std::filesystem::path> extract(std::span<const unsigned char> image, const std::filesystem::path& folder,
                                            std::string_view name);

}  // namespace carried
