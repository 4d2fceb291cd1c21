/*
 * Finds what dead instances left in a folder and tells from a command line whether a process was
 * started with a given configuration. The scan takes owner ids from configuration file names,
 * drops this instance and living owners, then looks in each remaining owner's pid file for a
 * child. The list is complete before clean_orphans removes anything.
 */
#include "core/direct/orphans.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/util/decimal.h"
#include "core/util/lossy_utf8.h"
#include "core/util/regular_file.h"
#include "core/util/white_space.h"

namespace direct {
namespace fs = std::filesystem;

namespace {

// A small file's text, or nothing when it cannot be read. Only a regular file is read: whatever else stands at a
// pid file's name (a FIFO, a link) is not waited on or followed.
std::optional<std::string> read_small(const fs::path& path) {
  auto file = util::open_regular(path, O_RDONLY);
  if (!file) return std::nullopt;
  std::string text;
  char chunk[256];
  ssize_t n;
  // Once 4096 bytes are held, reading stops and the text so far is returned: an oversized file is
  // cut short, not reported as unreadable.
  while ((n = ::read(file->get(), chunk, sizeof chunk)) > 0 && text.size() < 4096)
    text.append(chunk, static_cast<size_t>(n));
  if (n < 0) return std::nullopt;
  return text;
}

}  // namespace

std::optional<uint32_t> parse_pid(std::string_view text) { return util::parse_u32(text); }

std::optional<uint32_t> owner_of(std::string_view name) {
  constexpr std::string_view kPrefix = "mediamtx-", kSuffix = ".yml";
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return std::nullopt;
  // "mediamtx-4711.yml" has 17 bytes, so 17 - 9 - 4 leaves the 4 digits at offset 9. The length
  // check above keeps this subtraction from wrapping.
  return parse_pid(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

std::vector<Orphan> orphans(const fs::path& folder, uint32_t self, const std::function<bool(uint32_t)>& alive) {
  std::vector<Orphan> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto owner = owner_of(util::lossy_utf8(it->path().filename().native()));
    if (!owner || *owner == self || alive(*owner)) continue;
    Orphan o{*owner, std::nullopt};
    // Without a readable number the orphan is still listed, just with no child, so its files can
    // be removed.
    if (auto text = read_small(pid_file(folder, *owner))) o.child = parse_pid(util::trim_white_space(*text));
    out.push_back(o);
  }
  return out;
}

bool command_is_ours(std::string_view command_line, std::string_view config_path) {
  const std::string_view line = util::trim_white_space_end(command_line);
  const std::string path = util::lossy_utf8(config_path);
  if (line.size() <= path.size() || !line.ends_with(path)) return false;
  // For "/opt/mediamtx /tmp/a.yml" and its 10-byte path this is 24 - 10 - 1 = 13, the byte just
  // before the path.
  const size_t space = line.size() - path.size() - 1;
  if (line[space] != ' ') return false;
  std::string_view program = line.substr(0, space);
  size_t slash = program.rfind('/');
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  return program.size() >= 8 && program.starts_with("mediamtx");
}

}  // namespace direct
