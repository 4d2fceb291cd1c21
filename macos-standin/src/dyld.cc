/*
 * Resolves the running program through the /proc/self/exe link and answers with its Mac path, or
 * nothing when the link cannot be read.
 */
#include "standin/dyld.h"

#include <system_error>

#include "standin/paths.h"

namespace standin::dyld {

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return paths::mac(path);
}

}  // namespace standin::dyld
