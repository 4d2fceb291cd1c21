// Folders that must be this user's alone: the per-user folders the program makes in the shared temporary folder,
// where another user could plant a folder or a link of the same name first.
#pragma once

#include <filesystem>
#include <string>

#include "core/util/result.h"

namespace util {

/// The system's temporary folder as the system gives it (TMPDIR when that names a folder), or "/tmp" when it gives
/// none: where the per-user folders are made, whatever the environment says. Never fails.
std::filesystem::path temporary_folder();

/// Empty when `path` is a real folder (not a link) owned by this user with no access for group or others; else
/// why not: the system's description, or "The folder {} is not private to this user.".
std::string private_problem(const std::filesystem::path& path);

/// Makes `path` (that level only, mode 0700 from the start) when it is missing, then checks it as
/// `private_problem` does. The error is that problem.
util::Result<util::Unit> make_private_folder(const std::filesystem::path& path);

/// Whether `path` lies inside `root`, compared by path components after lexical normalisation; an empty `root`
/// holds nothing.
bool inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace util
