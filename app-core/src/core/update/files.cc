#include "core/update/files.h"

#include <algorithm>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/util/lossy_utf8.h"

namespace update {

namespace fs = std::filesystem;

namespace {

// "{name}.{digits}.new" with at least one ASCII digit.
bool is_leftover(std::string_view entry, std::string_view name) {
  if (!entry.starts_with(name) || !entry.ends_with(".new")) return false;
  entry.remove_prefix(name.size());
  entry.remove_suffix(4);
  if (entry.size() < 2 || entry.front() != '.') return false;
  entry.remove_prefix(1);
  return std::all_of(entry.begin(), entry.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

fs::path new_path(const fs::path& target, std::uint32_t pid) {
  return with_suffix(target, fmt::format(".{}.new", pid));
}

void cleanup(const fs::path& target) {
  std::error_code ec;
  fs::remove(with_suffix(target, ".old"), ec);
  const fs::path parent = target.parent_path();
  const std::string name = util::lossy_utf8(target.filename().native());
  if (parent.empty() || name.empty()) return;
  fs::directory_iterator it(parent, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!is_leftover(util::lossy_utf8(it->path().filename().native()), name)) continue;
    std::error_code ignored;
    if (!it->is_directory(ignored)) fs::remove(it->path(), ignored);
  }
}

}  // namespace update
