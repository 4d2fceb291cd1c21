#include "core/direct/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/util/private_folder.h"
#include "core/util/regular_file.h"

namespace direct {
namespace fs = std::filesystem;

namespace {

std::string os_error(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

Folder folder_for(std::string_view config_path, const util::Trust& trust) {
  fs::path parent = fs::path(config_path).parent_path();
  if (!parent.empty()) return {parent, false, util::inside(parent, trust.top) ? trust : util::Trust{}};
  return {util::temporary_folder() / fmt::format("cindral-mediamtx-{}", ::geteuid()), true};
}

util::Result<util::Unit> create_folder(const Folder& folder) {
  if (folder.private_to_user) return util::make_private_folder(folder.path);
  if (folder.trust.private_top) {
    if (auto made = util::make_private_folder(folder.trust.top); !made) return made;
  }
  // Judged before anything is made: what is made below a trusted folder is this user's and closed to others.
  if (std::string problem = util::trust_problem(folder.path, folder.trust); !problem.empty()) {
    return util::err(std::move(problem));
  }
  if (auto ec = util::make_folders(folder.path)) return util::err(ec.message());
  return util::Unit{};
}

bool trusted(const Folder& folder) {
  if (folder.private_to_user) return util::private_problem(folder.path).empty();
  return util::trust_problem(folder.path, folder.trust).empty();
}

fs::path config_file(const fs::path& folder, uint32_t pid) { return folder / fmt::format("mediamtx-{}.yml", pid); }

fs::path pid_file(const fs::path& folder, uint32_t pid) { return folder / fmt::format("mediamtx-{}.pid", pid); }

util::Result<util::Unit> write_private(const fs::path& path, std::string_view text) {
  // Only a regular file at the name is replaced: anything else there was put by another program and is refused
  // (ELOOP for a symbolic link, EISDIR for a folder, EINVAL for another kind of file).
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return util::err(os_error(S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  // A new file rather than the one there: a hard link planted at the name keeps its other name's content and mode.
  auto file = util::create_fresh(path, 0600);
  if (!file) return util::err(file.error().message());
  if (::fchmod(file->get(), 0600) != 0) return util::err(os_error(errno));
  if (auto written = util::write_all(file->get(), text); !written) return util::err(written.error().message());
  if (::close(file->release()) != 0) return util::err(os_error(errno));
  return util::Unit{};
}

Files& Files::operator=(Files&& other) noexcept {
  if (this != &other) {
    remove();
    paths_ = std::exchange(other.paths_, {});
  }
  return *this;
}

void Files::remove() noexcept {
  for (const auto& p : paths_) {
    std::error_code ec;
    fs::remove(p, ec);
  }
  paths_.clear();
}

}  // namespace direct
