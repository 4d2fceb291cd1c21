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

namespace config {

std::mutex WRITING;

namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

/// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

/// The whole file; none when it does not exist; an error for any other failure (a folder in its place,
/// permissions).
util::Result<std::optional<std::string>, std::error_code> read_file(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return util::Err{last_error()};
  }
  auto text = util::read_all(f.fd);
  if (!text) return util::Err{text.error()};
  return std::optional<std::string>(std::move(text).value());
}

AppConfig parse_or_default(std::string_view text) {
  auto record = json::read_text<AppConfig>(text);
  return record.ok() ? std::move(record).value() : AppConfig{};
}

/// The record to change: the file's, or the default when it is missing or invalid.
util::Result<AppConfig, std::error_code> read_for_change(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return util::Err{text.error()};
  return text->has_value() ? parse_or_default(**text) : AppConfig{};
}

IoResult write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Err{last_error()};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return util::Unit{};
}

// The temporary name is predictable, so whatever stands there (a file with looser permissions, a symbolic or
// hard link planted by someone else) is removed first and the file is created anew: never followed, never
// reused.
IoResult write_fresh(const fs::path& tmp, std::string_view bytes) {
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return util::Err{last_error()};
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) return util::Err{last_error()};
  IoResult written = ::fchmod(f.fd, 0600) == 0 ? write_all(f.fd, bytes) : IoResult(util::Err{last_error()});
  if (written && ::fsync(f.fd) != 0) written = util::Err{last_error()};
  if (written && ::close(std::exchange(f.fd, -1)) != 0) written = util::Err{last_error()};
  if (!written) ::unlink(tmp.c_str());
  return written;
}

}  // namespace

AppConfig load(const fs::path& path) {
  auto text = read_file(path);
  if (!text || !text->has_value()) return AppConfig{};
  return parse_or_default(**text);
}

fs::path temporary_path(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("json.tmp");
  return tmp;
}

IoResult save(const fs::path& path, const AppConfig& record, const fs::path& private_root) {
  std::error_code ec;
  if (util::inside(path, private_root) && !util::make_private_folder(private_root)) {
    return util::Err{std::make_error_code(std::errc::permission_denied)};
  }
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return util::Err{ec};
  }
  const std::string text = json::to_string(record, json::Style::pretty);
  const fs::path tmp = temporary_path(path);
  if (auto written = write_fresh(tmp, text); !written) return written;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return util::Err{last_error()};
  return util::Unit{};
}

IoResult update(const fs::path& path, const std::function<void(AppConfig&)>& change, const fs::path& private_root) {
  std::lock_guard lock(WRITING);
  auto record = read_for_change(path);
  if (!record) return util::Err{record.error()};
  change(*record);
  return save(path, *record, private_root);
}

void save_last(const fs::path& path, const protocol::StreamConfig& config, const protocol::Inventory& inventory,
               const fs::path& private_root) {
  const protocol::Codec codec = bitrate::effective(config.codec, approved(inventory));
  std::lock_guard lock(WRITING);
  auto record = read_for_change(path);
  if (!record) return;
  record->last = config;
  record->last_codec = codec;
  (void)save(path, *record, private_root);
}

}  // namespace config
