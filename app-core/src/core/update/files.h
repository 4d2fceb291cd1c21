// The update's files beside the target: the download's name and the clean-up of what earlier runs left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/platform/files.h"

namespace update {

/// `path` with `suffix` appended to its text byte for byte.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

/// "{target}.{pid}.new".
std::filesystem::path new_path(const std::filesystem::path& target, std::uint32_t pid);

/// Deletes "{target}.old" and every "{name}.{digits}.new" beside the target ({name} its last component) that is
/// not a folder, through `files`. Every error is ignored.
void cleanup(platform::Files& files, const std::filesystem::path& target);

}  // namespace update
