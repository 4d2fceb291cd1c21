/*
 * Answers process and file-manager calls out of what Linux offers: activities become journal
 * records, arguments come from /proc, and folder work goes to std::filesystem. Item paths pass
 * through paths::host before the disk is touched, so callers keep using Mac paths. Both shared
 * objects are function-local statics, built on first use.
 */
#include "standin/foundation.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <vector>

#include "standin/machine.h"
#include "standin/paths.h"

namespace standin::foundation {

ProcessInfo& ProcessInfo::shared() {
  static ProcessInfo info;
  return info;
}

Activity ProcessInfo::begin_activity(std::uint64_t options, const std::string& reason) {
  // Atomic, so activities begun on several threads get distinct ids and the journal can pair a
  // begin with its end.
  static std::atomic<std::uint64_t> next{1};
  const Activity a{next++};
  machine::note("activity_begin", {std::to_string(a.id), fmt::format("{:#x}", options), reason});
  return a;
}

void ProcessInfo::end_activity(Activity activity) { machine::note("activity_end", {std::to_string(activity.id)}); }

std::vector<std::string> ProcessInfo::arguments() const {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  // Arguments end in a NUL there, so splitting on it keeps spaces and empty arguments: "a\0\0b\0"
  // gives "a", "" and "b".
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

namespace {

namespace fs = std::filesystem;

// The components of a path without empty and "." ones.
std::vector<fs::path> path_components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p)
    if (!c.empty() && c != ".") out.push_back(c);
  return out;
}

}  // namespace

FileManager& FileManager::default_manager() {
  static FileManager manager;
  return manager;
}

std::error_code FileManager::create_directory(const fs::path& path, bool with_intermediates) {
  std::error_code ec;
  if (with_intermediates)
    fs::create_directories(paths::host(path), ec);
  else
    fs::create_directory(paths::host(path), ec);
  return ec;
}

std::error_code FileManager::remove_item(const fs::path& path) {
  std::error_code ec;
  // A missing item is no error: remove_all then removes nothing and leaves ec clear.
  fs::remove_all(paths::host(path), ec);
  return ec;
}

Relationship FileManager::get_relationship(Directory directory, const fs::path& item) {
  const char* folder = nullptr;
  switch (directory) {
    case Directory::applications:
      folder = "/Applications";
      break;
  }
  // Both sides are mapped, so they are compared under the same root.
  const auto f = path_components(paths::host(folder));
  const auto p = path_components(paths::host(item));
  // Whole components are compared, not characters: "/Applications/A.app" has one more than the
  // folder and gives contains, while "/Applications2" differs in a component and gives other.
  if (p.size() < f.size() || !std::equal(f.begin(), f.end(), p.begin())) return Relationship::other;
  return p.size() == f.size() ? Relationship::same : Relationship::contains;
}

}  // namespace standin::foundation
