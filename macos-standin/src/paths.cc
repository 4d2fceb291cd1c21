#include "standin/paths.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_path.h"

namespace standin::paths {
namespace {

namespace fs = std::filesystem;

std::mutex root_mutex;
std::optional<fs::path> chosen_root;

constexpr std::array<const char*, 7> kFiles = {"/usr/bin/open",  "/usr/bin/pbcopy", "/usr/bin/ditto",
                                               "/usr/bin/codesign", "/usr/bin/xattr", "/usr/bin/plutil",
                                               "/opt/homebrew/bin/ffmpeg"};
constexpr const char* kFolder = "/Applications";

// The root as a C string for host_into, which a forked child calls: each root ever published stays alive (a child
// forked while another thread publishes still reads a whole one), and the latest is read without a lock. Without
// trailing "/", so that the mapped path's own "/" follows it; the machine's root "/" is published as "".
std::atomic<const char*> published_root{nullptr};

// REQUIRES: root_mutex held.
void publish(const fs::path& root) {
  static auto* const roots = new std::deque<std::string>();  // never destroyed: a child may be reading one
  std::string text = root.string();
  while (!text.empty() && text.back() == '/') text.pop_back();
  const char* now = published_root.load();
  if (now != nullptr && text == now) return;
  roots->push_back(std::move(text));
  published_root.store(roots->back().c_str());
}

// REQUIRES: root_mutex held.
fs::path current_root() {
  if (chosen_root) return *chosen_root;
  if (const char* r = std::getenv(kRootVariable); r && *r) return r;
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp && *tmp ? tmp : "/tmp") / ("cindral-standin-" + std::to_string(::getuid()));
}

// Published at start-up, so that a program that never asks for the root still maps in its children.
[[maybe_unused]] const bool root_published_at_start = [] {
  std::lock_guard lock(root_mutex);
  publish(current_root());
  return true;
}();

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

// Whether the normal form `path` (components joined by single "/", no "." or "..") is one the mapping moves.
bool mapped(std::string_view path) {
  for (const char* f : kFiles)
    if (path == f) return true;
  const std::string_view folder = kFolder;
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

namespace detail {

const char* host_into(const char* mac_path, char (&out)[PATH_MAX]) {
  if (mac_path[0] != '/') return mac_path;
  const std::size_t length = std::strlen(mac_path);
  if (length >= PATH_MAX) return mac_path;  // the system refuses it as it is
  // The normal form into `normal`, as lexically_normal() gives it: empty and "." components dropped, ".." taking
  // back the one before it (none above the top). `starts` records where each kept component begins.
  char normal[PATH_MAX];
  std::uint16_t starts[PATH_MAX / 2 + 1];
  std::size_t kept = 0;
  std::size_t end = 0;
  for (std::size_t i = 0; i < length;) {
    while (i < length && mac_path[i] == '/') ++i;
    std::size_t j = i;
    while (j < length && mac_path[j] != '/') ++j;
    const std::string_view part(mac_path + i, j - i);
    if (part == "..") {
      if (kept > 0) end = starts[--kept];
    } else if (!part.empty() && part != ".") {
      starts[kept++] = static_cast<std::uint16_t>(end);
      normal[end++] = '/';
      std::memcpy(normal + end, part.data(), part.size());
      end += part.size();
    }
    i = j;
  }
  if (!mapped(std::string_view(normal, end))) return mac_path;
  const char* root = published_root.load();
  const std::size_t root_length = root ? std::strlen(root) : 0;
  if (root_length + end >= PATH_MAX) return mac_path;
  if (root_length > 0) std::memcpy(out, root, root_length);
  std::memcpy(out + root_length, normal, end);
  out[root_length + end] = '\0';
  return out;
}

}  // namespace detail

fs::path root() {
  std::lock_guard lock(root_mutex);
  fs::path r = current_root();
  publish(r);
  return r;
}

void set_root(fs::path r) {
  std::lock_guard lock(root_mutex);
  chosen_root = std::move(r);
  publish(*chosen_root);
}

fs::path host(const fs::path& mac_path) {
  (void)root();  // the root as it is now, for the mapping
  char out[PATH_MAX];
  const std::string text = mac_path.string();
  return detail::host_into(text.c_str(), out) == out ? fs::path(out) : mac_path;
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
