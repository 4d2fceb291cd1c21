// Where the program keeps its files: the support folder and the settings file. Nothing is created here.
#pragma once

#include <filesystem>

#include "core/util/result.h"
#include "core/util/trusted.h"

namespace paths {

/// "Library/Application Support/tessaro" under HOME; with HOME unset, under a folder of this user's own in the
/// system's temporary folder ("cindral-" and the user id), which `private_root` names.
std::filesystem::path support_dir();

/// The per-user folder in the temporary folder (`util::temporary_folder`) that holds the support folder when
/// HOME is unset; empty when HOME is set. It must be created private (0700, ours) before anything in it is trusted.
std::filesystem::path private_root();

/// With HOME unset, creates `private_root` private (0700, ours) or checks that it is; the error text when it is
/// not ours alone. With HOME set, nothing to do. Call before writing anything into the support folder.
util::Result<util::Unit> secure_private_root();

/// Where the program's own files are judged before they are read, run or written: HOME, or with HOME unset
/// `private_root`, which must be private too.
util::Trust trust();

/// TESSARO_CONFIG unchanged when set; otherwise "config.json" in the support folder.
std::filesystem::path config_path();

}  // namespace paths
