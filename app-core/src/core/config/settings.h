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

namespace config {

using IoResult = util::Result<util::Unit, std::error_code>;

/// Serialises the read-modify-write cycles of `update` and `save_last`; guards no data.
extern std::mutex WRITING;

/// The record in the file; the default record when the file is missing, unreadable or not a valid record.
AppConfig load(const std::filesystem::path& path);

/// Replaces the file with `record` (indented JSON): creates missing parent folders, writes a fresh owner-only
/// temporary file beside it (see `temporary_path`), flushes it to disk and renames it over `path`. A reader sees
/// the old file or the new one. The temporary file stays behind only when the rename fails.
/// When `path` lies inside `private_root` (a per-user folder in the shared temporary folder; empty: none), that
/// folder is first made private or checked to be (util::make_private_folder); when it is not, nothing is written
/// and the error is permission_denied.
IoResult save(const std::filesystem::path& path, const AppConfig& record,
              const std::filesystem::path& private_root = {});

/// Where `save` writes before renaming: the file name's extension replaced by "json.tmp" ("settings" and
/// "settings.txt" both give "settings.json.tmp").
std::filesystem::path temporary_path(const std::filesystem::path& path);

/// Under WRITING: reads the file (missing or invalid: the default record), applies `change` and saves (with
/// `private_root` as for `save`). A read failure other than a missing file is returned and nothing is written.
IoResult update(const std::filesystem::path& path, const std::function<void(AppConfig&)>& change,
                const std::filesystem::path& private_root = {});

/// Under WRITING: stores `config` as `last` and the codec it gives on `inventory` as `last_codec`, keeping
/// everything else. Failures are swallowed. `private_root` as for `save`.
void save_last(const std::filesystem::path& path, const protocol::StreamConfig& config,
               const protocol::Inventory& inventory, const std::filesystem::path& private_root = {});

}  // namespace config
