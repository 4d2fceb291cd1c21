#include "standin/posix.h"

#include <unistd.h>

#include <algorithm>

#include "machine_state.h"
#include "standin/paths.h"

namespace standin::posix {
namespace {

std::filesystem::path normal(const std::filesystem::path& p) {
  auto n = p.lexically_normal();
  // "/a/b/" and "/a/b" name one folder.
  if (!n.empty() && n.filename().empty()) n = n.parent_path();
  return n;
}

}  // namespace

bool access_writable(const std::filesystem::path& mac_path) {
  const bool refused = machine::detail::with_scenario([&](machine::Scenario& s) {
    return std::any_of(s.read_only_folders.begin(), s.read_only_folders.end(),
                       [&](const std::string& f) { return normal(f) == normal(mac_path); });
  });
  if (refused) return false;
  return ::access(paths::host(mac_path).c_str(), W_OK) == 0;
}

}  // namespace standin::posix
