/*
 * Derives each path from the environment on every call and caches nothing, so the functions agree
 * with one another only while HOME stays unchanged.
 */
#include "mac/shell/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/util/private_folder.h"

namespace paths {
namespace fs = std::filesystem;

fs::path private_root() {
  // An empty HOME still counts as set, here as in support_dir and trust, so all three choose the
  // same base.
  if (std::getenv("HOME") != nullptr) return {};
  return util::temporary_folder() / ("cindral-" + std::to_string(::getuid()));
}

fs::path support_dir() {
  const char* home = std::getenv("HOME");
  fs::path base = home != nullptr ? fs::path(home) : private_root();
  return base / "Library/Application Support/tessaro";
}

util::Result<util::Unit> secure_private_root() {
  const fs::path root = private_root();
  // An empty root means HOME is set: there is no folder to make private.
  if (root.empty()) return util::Unit{};
  return util::make_private_folder(root);
}

util::Trust trust() {
  if (const char* home = std::getenv("HOME")) return {home, false};
  return {private_root(), true};
}

fs::path config_path() {
  if (const char* config = std::getenv("TESSARO_CONFIG")) return config;
  return support_dir() / "config.json";
}

}  // namespace paths
