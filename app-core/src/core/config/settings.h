// The settings file: reading, replacing, and the engine's two read-modify-write cycles.
//
// `load` and `save` take no lock (the shell uses them before and between sessions); `update` and `save_last` hold
// `WRITING` across their whole cycle, so concurrent cycles from any threads never lose each other's change.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>

#include "core/config/app_config.h"
#include "core/protocol/inventory.h"
#include "core/protocol/stream_config.h"
#include "core/util/result.h"
#include "core/util/trusted.h"

namespace config {

using IoResult = util::Result<util::Unit, std::error_code>;

/// Serialises the read-modify-write cycles of `update` and `save_last`; guards no data.
extern std::mutex WRITING;

/// The record in the file; the default record when the file is missing, unreadable or not a valid record.
AppConfig load(const std::filesystem::path& path);

/// `load` of a file that `trust` lets the program read (util::trust_problem); otherwise nothing is read and the
/// error is the problem.
util::Result<AppConfig> load_trusted(const std::filesystem::path& path, const util::Trust& trust);

/// Replaces the file with `record` (indented JSON): creates missing parent folders, writes a fresh owner-only
/// temporary file beside it (see `temporary_path`), flushes it to disk and renames it over `path`. A reader sees
/// the old file or the new one. The temporary file stays behind only when the rename fails.
/// Missing folders are made closed to group and others (util::make_folders). When `path` lies inside a private
/// top of `trust`, that folder is first made private or checked to be (util::make_private_folder); when it is not,
/// or when `trust` finds the file's folder open to other users, nothing is written and the error is
/// permission_denied.
IoResult save(const std::filesystem::path& path, const AppConfig& record, const util::Trust& trust = {});

/// Where `save` writes before renaming: the file name's extension replaced by "json.tmp" ("settings" and
/// "settings.txt" both give "settings.json.tmp").
std::filesystem::path temporary_path(const std::filesystem::path& path);

/// Under WRITING: reads the file (missing or invalid: the default record), applies `change` and saves (with
/// `trust` as for `save`). A read failure other than a missing file is returned and nothing is written; so is
/// permission_denied for a file that `trust` does not let the program read, so that nothing planted there is
/// carried over.
IoResult update(const std::filesystem::path& path, const std::function<void(AppConfig&)>& change,
                const util::Trust& trust = {});

/// Under WRITING: stores `config` as `last` and the codec it gives on `inventory` as `last_codec`, keeping
/// everything else. Failures are swallowed. `trust` as for `update`.
void save_last(const std::filesystem::path& path, const protocol::StreamConfig& config,
               const protocol::Inventory& inventory, const util::Trust& trust = {});

}  // namespace config
