// Application bundles on disk: the bundle around an executable, running a bundle tool with a readable failure,
// whether a bundle holds its program, work folders for staged bundles, the atomic swap into place and the clean-up
// of leftover work folders.
// Everything runs synchronously on the calling thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/util/result.h"

namespace bundle {

namespace fs = std::filesystem;

/// The bundle X.app when `executable` lies in X.app/Contents/MacOS and those folders exist; else none.
std::optional<fs::path> bundle_of(const fs::path& executable);

/// Runs the system tool `program` (its macOS path; executed through the stand-in mapping) with `args`, input
/// empty, and waits. Failure: "{program}: {system error}" when it cannot run, else "{program}: {first line of its
/// error output}" ("failed" when that is empty) for any exit other than status 0.
util::Result<util::Unit> tool(const std::string& program, const std::vector<std::string>& args);

/// Runs the system tool like `tool` and returns what it wrote on standard output, whatever its exit status; none
/// when it cannot be run. Its error output is discarded.
std::optional<std::string> tool_output(const std::string& program, const std::vector<std::string>& args);

/// The work folder of `target` for process `pid`: the target's path with ".{pid}.dir" appended.
fs::path work_dir(const fs::path& target, pid_t pid);

/// Puts `staged` at `destination`, durably: first every regular file and folder of `staged` (links are not
/// followed), `staged` itself and its folder are flushed to the medium (standin::posix::full_fsync, or fsync where
/// the file system offers no full flush: ENOTSUP, EOPNOTSUPP, EINVAL or ENOTTY), then a plain rename when the
/// destination does not exist, otherwise an atomic exchange of the two, after which the old bundle (now at
/// `staged`) is deleted, and the destination's folder is flushed (a failure there is ignored: the bundle is in
/// place). A failed flush of `staged` (any other error of the full flush, or the fallback's) is returned and nothing
/// is moved. Both the first-open move and the update swap put their staged bundle in place through this, before
/// they remove what they moved from.
util::Result<util::Unit, std::error_code> put_in_place(const fs::path& staged, const fs::path& destination);

/// Where every bundle of this application keeps its program.
inline constexpr const char* kProgram = "Contents/MacOS/cindral";

/// Whether `bundle` holds its program (kProgram) as a regular file reached through folders only: the bundle,
/// Contents and MacOS are each examined without following a link, so nothing outside the bundle is looked at.
/// Failure: the first of them that is missing or is not what it should be, and why.
util::Result<util::Unit> holds_program(const fs::path& bundle);

/// Removes the work folders "{name}.{digits}.dir" beside `path`; errors are ignored.
void cleanup(const fs::path& path);

}  // namespace bundle
