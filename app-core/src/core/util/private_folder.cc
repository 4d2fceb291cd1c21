/*
 * Makes and checks per-user folders through the file system, while `inside` compares paths without
 * touching it. `make_private_folder` creates first and then runs `private_problem` on whatever is
 * there, so a folder that already existed must pass the same check as a new one.
 */
#include "core/util/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace util {
namespace fs = std::filesystem;

fs::path temporary_folder() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : temp;
}

std::string private_problem(const fs::path& path) {
  struct stat st {};
  // `lstat` describes a link itself, so a link to a suitable folder fails the directory test
  // below.
  if (::lstat(path.c_str(), &st) != 0) return std::error_code(errno, std::generic_category()).message();
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fmt::format("The folder {} is not private to this user.", path.string());
  return {};
}

util::Result<util::Unit> make_private_folder(const fs::path& path) {
  // Its parent (the temporary folder) exists; only the last level is made, closed to others from the start.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return util::err(std::error_code(errno, std::generic_category()).message());
  if (std::string problem = private_problem(path); !problem.empty()) return util::err(problem);
  return util::Unit{};
}

bool inside(const fs::path& path, const fs::path& root) {
  if (root.empty()) return false;
  fs::path r = root.lexically_normal();
  if (!r.has_filename()) r = r.parent_path();  // "/tmp/x/" is "/tmp/x"
  const fs::path p = path.lexically_normal();
  // The whole root must match: "/tmp/x" holds "/tmp/x/a" and itself, but not "/tmp/xy".
  return std::mismatch(r.begin(), r.end(), p.begin(), p.end()).first == r.end();
}

}  // namespace util
