#include "core/util/trusted.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "core/util/private_folder.h"
#include "core/util/result.h"

namespace util {
namespace fs = std::filesystem;
namespace {

// As many links as the system follows in one path.
constexpr int kMaxLinks = 40;

std::error_code system_error_of(int e) { return {e, std::generic_category()}; }

/// The nearest of `path` and the folders above it that exists, with what lstat says of it.
struct Existing {
  fs::path path;
  struct stat st {};
};

util::Result<Existing, std::error_code> nearest_existing(fs::path path) {
  for (;;) {
    Existing found{path};
    if (::lstat(path.c_str(), &found.st) == 0) return found;
    if (errno != ENOENT && errno != ENOTDIR) return util::Err{system_error_of(errno)};
    if (path == path.parent_path()) return util::Err{system_error_of(ENOENT)};
    path = path.parent_path();
  }
}

/// `path` absolute with every link resolved, a link that leads to nothing included (weakly_canonical keeps that
/// one as written, and whoever may create what it names could put a file there); what does not exist stays as
/// written.
util::Result<fs::path, std::error_code> real_path(fs::path path) {
  for (int links = 0; links <= kMaxLinks; ++links) {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(path, ec);
    if (ec) return util::Err{ec};
    auto existing = nearest_existing(real);
    if (!existing) return util::Err{existing.error()};
    if (!S_ISLNK(existing->st.st_mode)) return real;
    const fs::path target = fs::read_symlink(existing->path, ec);
    if (ec) return util::Err{ec};
    path = existing->path.parent_path() / target / real.lexically_relative(existing->path);
  }
  return util::Err{system_error_of(ELOOP)};
}

std::string noun(const struct stat& st) { return S_ISDIR(st.st_mode) ? "folder" : "file"; }

// Why `at` could have been written by someone else, or empty.
std::string problem_of(const fs::path& at, const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return fmt::format("The {} {} belongs to another user; remove it or make it yours (chown).", noun(st),
                       at.string());
  }
  if ((st.st_mode & 022) != 0) {
    return fmt::format("The {} {} can be written by other users; remove that write access (chmod go-w).", noun(st),
                       at.string());
  }
  return {};
}

std::string unexaminable(const fs::path& path, const std::error_code& ec) {
  return fmt::format("The path {} cannot be examined: {}", path.string(), ec.message());
}

}  // namespace

std::error_code make_folders(const fs::path& path) {
  fs::path folder = path.lexically_normal();
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();  // "a/b/" is "a/b"
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? std::error_code() : system_error_of(ENOTDIR);
  if (errno != ENOENT) return system_error_of(errno);
  if (folder.has_relative_path()) {
    if (auto ec = make_folders(folder.parent_path())) return ec;
  }
  if (::mkdir(folder.c_str(), 0755) == 0) return {};
  const int made_error = errno;
  // Made meanwhile by another process: fine when it is a folder.
  if (made_error == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return system_error_of(made_error);
}

std::string trust_problem(const fs::path& path, const Trust& trust) {
  if (!inside(path, trust.top)) return {};
  if (trust.private_top) {
    if (std::string problem = private_problem(trust.top); !problem.empty()) return problem;
  }
  auto top = real_path(trust.top);
  if (!top) return unexaminable(trust.top, top.error());
  auto real = real_path(path);
  if (!real) return unexaminable(path, real.error());
  auto existing = nearest_existing(*real);
  if (!existing) return unexaminable(*real, existing.error());
  // Above the top, only a path that left it through a link (or a top that does not exist yet) is walked.
  const fs::path end = inside(existing->path, *top) ? *top : fs::path("/");
  for (fs::path at = existing->path;;) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return unexaminable(at, system_error_of(errno));
    if (std::string problem = problem_of(at, st); !problem.empty()) return problem;
    if (at == end || at == at.parent_path()) return {};
    at = at.parent_path();
  }
}

}  // namespace util
