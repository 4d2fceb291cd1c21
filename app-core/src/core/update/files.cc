/*
 * Names the files an update places beside its target and removes leftovers of earlier runs.
 * cleanup deletes the old copy first, then lists the target's folder and deletes the entries whose
 * names have the form that new_path produces.
 */
#include "core/update/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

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
  // For the name "app", "app.12.new" leaves ".12" here and passes, while "app..new" leaves only
  // "." and fails.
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

void cleanup(platform::Files& files, const fs::path& target) {
  files.remove(with_suffix(target, ".old"));
  const fs::path parent = target.parent_path();
  const std::string name = util::lossy_utf8(target.filename().native());
  // A target without a folder part ends here, after the removal of its ".old" file was tried.
  if (parent.empty() || name.empty()) return;
  // The entries read before a failed read are still looked at; the listing ends there.
  const platform::FolderNames listing = files.read_folder(parent);
  for (const std::string& entry : listing.names) {
    if (!is_leftover(util::lossy_utf8(entry), name)) continue;
    // Built from the raw entry, since the lossy text used for matching may differ from the real
    // name.
    const fs::path leftover = parent / entry;
    struct ::stat st {};
    // A failed stat counts as not a folder, so removal is still tried.
    const bool folder = files.stat(leftover, &st) == 0 && S_ISDIR(st.st_mode);
    if (!folder) files.remove(leftover);
  }
}

}  // namespace update
