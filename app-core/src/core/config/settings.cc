#include "core/config/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/bitrate/bitrate.h"
#include "core/config/reconcile.h"
#include "core/util/private_folder.h"
#include "core/util/regular_file.h"
#include "core/util/system_error.h"

namespace config {

std::mutex WRITING;

namespace {

namespace fs = std::filesystem;

/// The whole file; none when nothing is there (a link to nothing included); an error for any other failure (a
/// folder, FIFO or device in its place, permissions). A link to a file is followed: the path may be the user's own
/// link. Anything but a regular file is refused without being opened for reading, so it cannot hold up the start.
util::Result<std::optional<std::string>, std::error_code> read_file(const fs::path& path) {
  auto file = util::open_regular(path, O_RDONLY, 0, util::Links::follow);
  if (!file) {
    if (file.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return util::Err{file.error()};
  }
  auto text = util::read_all(file->get());
  if (!text) return util::Err{text.error()};
  return std::optional<std::string>(std::move(text).value());
}

AppConfig parse_or_default(std::string_view text) {
  auto record = json::read_text<AppConfig>(text);
  return record.ok() ? std::move(record).value() : AppConfig{};
}

/// The record to change: the file's, or the default when it is missing or invalid. A file that `trust` does not let
/// the program read is not read.
util::Result<AppConfig, std::error_code> read_for_change(const fs::path& path, const util::Trust& trust) {
  if (!util::trust_problem(path, trust).empty()) return util::Err{std::make_error_code(std::errc::permission_denied)};
  auto text = read_file(path);
  if (!text) return util::Err{text.error()};
  return text->has_value() ? parse_or_default(**text) : AppConfig{};
}

// The temporary name is predictable, so whatever stands there (a file with looser permissions, a symbolic or
// hard link, a FIFO planted by someone else) is removed first and the file is created anew: never followed,
// never reused, never waited on.
IoResult write_fresh(const fs::path& tmp, std::string_view bytes) {
  auto file = util::create_fresh(tmp, 0600);
  if (!file) return util::Err{file.error()};
  IoResult written = ::fchmod(file->get(), 0600) == 0 ? util::write_all(file->get(), bytes)
                                                      : IoResult(util::Err{util::last_error()});
  if (written && ::fsync(file->get()) != 0) written = util::Err{util::last_error()};
  if (written && ::close(file->release()) != 0) written = util::Err{util::last_error()};
  if (!written) ::unlink(tmp.c_str());
  return written;
}

}  // namespace

AppConfig load(const fs::path& path) {
  auto text = read_file(path);
  if (!text || !text->has_value()) return AppConfig{};
  return parse_or_default(**text);
}

util::Result<AppConfig> load_trusted(const fs::path& path, const util::Trust& trust) {
  if (std::string problem = util::trust_problem(path, trust); !problem.empty()) return util::err(std::move(problem));
  return load(path);
}

fs::path temporary_path(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("json.tmp");
  return tmp;
}

IoResult save(const fs::path& path, const AppConfig& record, const util::Trust& trust) {
  const auto refused = util::Err{std::make_error_code(std::errc::permission_denied)};
  if (trust.private_top && util::inside(path, trust.top) && !util::make_private_folder(trust.top)) return refused;
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (!util::trust_problem(folder, trust).empty()) return refused;
  if (auto ec = util::make_folders(folder)) return util::Err{ec};
  const std::string text = json::to_string(record, json::Style::pretty);
  const fs::path tmp = temporary_path(path);
  if (auto written = write_fresh(tmp, text); !written) return written;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return util::Err{util::last_error()};
  return util::Unit{};
}

IoResult update(const fs::path& path, const std::function<void(AppConfig&)>& change, const util::Trust& trust) {
  std::lock_guard lock(WRITING);
  auto record = read_for_change(path, trust);
  if (!record) return util::Err{record.error()};
  change(*record);
  return save(path, *record, trust);
}

void save_last(const fs::path& path, const protocol::StreamConfig& config, const protocol::Inventory& inventory,
               const util::Trust& trust) {
  const protocol::Codec codec = bitrate::effective(config.codec, approved(inventory));
  std::lock_guard lock(WRITING);
  auto record = read_for_change(path, trust);
  if (!record) return;
  record->last = config;
  record->last_codec = codec;
  (void)save(path, *record, trust);
}

}  // namespace config
