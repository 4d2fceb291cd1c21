#include "standin/paths.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace standin::paths {
namespace {

namespace fs = std::filesystem;

std::mutex root_mutex;
std::optional<fs::path> chosen_root;

constexpr std::array<const char*, 7> kFiles = {"/usr/bin/open",  "/usr/bin/pbcopy", "/usr/bin/ditto",
                                               "/usr/bin/codesign", "/usr/bin/xattr", "/usr/bin/plutil",
                                               "/opt/homebrew/bin/ffmpeg"};
constexpr const char* kFolder = "/Applications";

// The components of a path, without empty or "." ones (so "//a/./b/" and "/a/b" agree).
std::vector<fs::path> parts(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p.lexically_normal())
    if (!c.empty() && c != ".") out.push_back(c);
  return out;
}

bool starts_with(const std::vector<fs::path>& p, const std::vector<fs::path>& prefix) {
  return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

fs::path join(const fs::path& base, const std::vector<fs::path>& p, std::size_t from) {
  fs::path out = base;
  for (std::size_t i = from; i < p.size(); ++i) out /= p[i];
  return out;
}

}  // namespace

fs::path root() {
  std::lock_guard lock(root_mutex);
  if (chosen_root) return *chosen_root;
  if (const char* r = std::getenv(kRootVariable); r && *r) return r;
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp && *tmp ? tmp : "/tmp") / ("cindral-standin-" + std::to_string(::getuid()));
}

void set_root(fs::path r) {
  std::lock_guard lock(root_mutex);
  chosen_root = std::move(r);
}

fs::path host(const fs::path& mac_path) {
  if (!mac_path.is_absolute()) return mac_path;
  const auto p = parts(mac_path);
  for (const char* f : kFiles)
    if (p == parts(f)) return join(root(), p, 1);
  if (starts_with(p, parts(kFolder))) return join(root(), p, 1);
  return mac_path;
}

fs::path mac(const fs::path& host_path) {
  const auto p = parts(host_path);
  const auto r = parts(root());
  if (!host_path.is_absolute() || !starts_with(p, r)) return host_path;
  const fs::path inside = join("/", p, r.size());
  const auto q = parts(inside);
  for (const char* f : kFiles)
    if (q == parts(f)) return inside;
  if (starts_with(q, parts(kFolder))) return inside;
  return host_path;
}

}  // namespace standin::paths
