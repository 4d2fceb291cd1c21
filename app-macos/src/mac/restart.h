// Applying a downloaded, verified update: swap the new bundle (or bare executable) into place and start the new
// version with TESSARO_UPDATED_FROM set. Synchronous; blocks the calling thread while the tools run.
#pragma once

#include <filesystem>

#include "core/platform/apply_failure.h"
#include "core/util/result.h"

namespace restart {

namespace fs = std::filesystem;

inline constexpr const char* kUpdatedFrom = "TESSARO_UPDATED_FROM";

/// A target named *.app is a bundle replaced from the zip at `download`, else a bare executable replaced by it.
/// Returns only on failure: on success this process exits (bundle) or is replaced (executable).
ApplyFailure apply(const fs::path& target, const fs::path& download);

/// Unpacks the zip into a work folder, checks that it holds one bundle with a valid signature and its program
/// (bundle::holds_program) and swaps it over `installed`, which stays untouched on any refusal. The work folder and
/// the zip are removed afterwards whatever happened.
util::Result<util::Unit, ApplyFailure> swap_bundle(const fs::path& installed, const fs::path& zip);

/// Makes the download executable and renames it over `executable`.
util::Result<util::Unit, ApplyFailure> swap(const fs::path& executable, const fs::path& download);

/// Opens the bundle as a new instance marked as updated; exits with code 0 when that worked.
ApplyFailure relaunch(const fs::path& bundle);

/// Replaces this process with `executable`, same arguments, marked as updated.
ApplyFailure restart(const fs::path& executable);

}  // namespace restart
