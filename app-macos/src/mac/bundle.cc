#include "mac/bundle.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fmt/format.h>

#include "standin/foundation.h"
#include "standin/posix.h"
#include "mac/tool.h"
#include "core/util/unique_fd.h"
#include "core/util/lossy_utf8.h"
#include "core/util/regular_file.h"
#include "core/util/system_error.h"

namespace bundle {
namespace {

using util::last_error;

std::string first_line(std::string text) {
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

bool is_work_folder_name(const std::string& entry, const std::string& name) {
  const std::string suffix = ".dir";
  if (entry.size() <= name.size() + 1 + suffix.size()) return false;
  if (entry.compare(0, name.size(), name) != 0 || entry[name.size()] != '.') return false;
  if (entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  const auto digits = std::string_view(entry).substr(name.size() + 1, entry.size() - name.size() - 1 - suffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool on_disk(const fs::path& path) {
  struct ::stat st;
  return standin::posix::stat(path, &st) == 0;
}

}  // namespace

std::optional<fs::path> bundle_of(const fs::path& executable) {
  const fs::path p1 = executable.parent_path();
  const fs::path p2 = p1.parent_path();
  const fs::path p3 = p2.parent_path();
  if (p1.empty() || p2.empty() || p3.empty()) return std::nullopt;
  if (!on_disk(p1) || !on_disk(p2) || !on_disk(p3)) return std::nullopt;
  if (p1.filename() != "MacOS" || p2.filename() != "Contents" || p3.extension() != ".app") return std::nullopt;
  return p3;
}

util::Result<util::Unit> tool(const std::string& program, const std::vector<std::string>& args) {
  const auto failed = [&](const std::string& why) { return util::err(fmt::format("{}: {}", program, why)); };
  util::UniqueFd null_in(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_in) return failed(last_error().message());
  auto err_pipe = util::make_pipe();
  if (!err_pipe) return failed(err_pipe.error().message());
  auto& [err_read, err_write] = *err_pipe;
  // Standard output is never read, so it goes nowhere rather than into a pipe nobody drains.
  auto child = tool::spawn(program, args, {.in = null_in.get(), .out = null_in.get(), .err = err_write.get()});
  err_write.reset();
  if (!child.ok()) return failed(child.error().message());
  auto said = util::read_all(err_read.get());  // a read error leaves the error output empty
  const std::string err_text = said ? util::lossy_utf8(*said) : std::string();
  auto status = child.value().wait();
  if (!status.ok()) return failed(status.error().message());
  if (status.value() == util::ExitStatus{.exited = true, .code = 0}) return util::Unit{};
  const std::string line = first_line(err_text);
  return failed(line.empty() ? "failed" : line);
}

std::optional<std::string> tool_output(const std::string& program, const std::vector<std::string>& args) {
  util::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return std::nullopt;
  auto out_pipe = util::make_pipe();
  if (!out_pipe) return std::nullopt;
  auto& [out_read, out_write] = *out_pipe;
  auto child = tool::spawn(program, args, {.in = null_fd.get(), .out = out_write.get(), .err = null_fd.get()});
  out_write.reset();
  if (!child.ok()) return std::nullopt;
  auto out = util::read_all(out_read.get());
  (void)child.value().wait();
  return out ? std::move(*out) : std::string();
}

fs::path work_dir(const fs::path& target, pid_t pid) { return fs::path(fmt::format("{}.{}.dir", target.string(), pid)); }

namespace {

// Whether a failed F_FULLFSYNC says the file system has no full flush (rather than that the flush failed).
bool full_flush_unsupported(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP || error == EINVAL || error == ENOTTY;
}

// One file or folder to the medium, opened without following a link and without blocking. Where the file system
// offers no full flush, fsync is as far as it goes; an I/O error of the full flush is not retried as one.
std::error_code sync_one(const fs::path& path, bool folder) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0);
  util::UniqueFd fd(standin::posix::open(path, flags));
  if (!fd) return last_error();
  if (standin::posix::full_fsync(fd.get()) == 0) return {};
  if (!full_flush_unsupported(errno) || standin::posix::fsync(fd.get()) != 0) return last_error();
  return {};
}

// Every regular file and folder inside `folder`, in the listing's order, each folder before what it holds; links
// are not followed.
std::error_code sync_inside(const fs::path& folder) {
  const auto listing = standin::posix::read_folder(folder);
  if (listing.error) return listing.error;
  for (const auto& entry : listing.entries) {
    if (entry.error) return entry.error;
    const fs::path path = folder / entry.name;
    struct ::stat st;
    if (standin::posix::lstat(path, &st) != 0) return last_error();
    const bool is_folder = S_ISDIR(st.st_mode);
    if (!is_folder && !S_ISREG(st.st_mode)) continue;
    if (auto e = sync_one(path, is_folder)) return e;
    if (is_folder) {
      if (auto e = sync_inside(path)) return e;
    }
  }
  return {};
}

// Everything inside `root` that sync_inside reaches, `root` itself and the folder holding it.
std::error_code sync_tree(const fs::path& root) {
  if (auto e = sync_inside(root)) return e;
  if (auto e = sync_one(root, true)) return e;
  return sync_one(root.has_parent_path() ? root.parent_path() : fs::path("."), true);
}

}  // namespace

util::Result<util::Unit, std::error_code> put_in_place(const fs::path& staged, const fs::path& destination) {
  // On the medium before it is put in place: a crash or power loss after that must not leave a half-written
  // bundle installed (and, after a move, no source either).
  if (auto e = sync_tree(staged)) return util::Err{e};
  const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  struct ::stat st;
  if (standin::posix::lstat(destination, &st) != 0) {
    if (standin::posix::renamex_np(staged, destination, 0) != 0) return util::Err{last_error()};
  } else if (standin::posix::renamex_np(staged, destination, standin::posix::kRenameSwap) != 0) {
    return util::Err{last_error()};
  } else {
    (void)standin::foundation::FileManager::default_manager().remove_item(staged);
  }
  // The new entry too, before a caller removes what it moved from; the bundle is in place whatever this gives.
  (void)sync_one(folder, true);
  return util::Unit{};
}

util::Result<util::Unit> holds_program(const fs::path& bundle) {
  // The bundle, then each step of the program's path below it: folders all, the last a regular file.
  std::vector<fs::path> steps{bundle};
  for (const auto& part : fs::path(kProgram)) steps.push_back(steps.back() / part);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const bool last = i + 1 == steps.size();
    const std::string name = i == 0 ? bundle.filename().string() : steps[i].lexically_relative(bundle).string();
    struct ::stat st;
    if (standin::posix::lstat(steps[i], &st) != 0) {
      return util::err(fmt::format("{}: {}", name, last_error().message()));
    }
    if (S_ISLNK(st.st_mode)) return util::err(fmt::format("{}: a symbolic link", name));
    if (last && !S_ISREG(st.st_mode)) return util::err(fmt::format("{}: not a regular file", name));
    if (!last && !S_ISDIR(st.st_mode)) return util::err(fmt::format("{}: not a folder", name));
  }
  return util::Unit{};
}

void cleanup(const fs::path& path) {
  const fs::path parent = path.parent_path();
  const std::string name = path.filename().string();
  if (parent.empty() || name.empty()) return;
  for (const auto& entry : standin::posix::read_folder(parent).entries) {
    if (entry.error || !is_work_folder_name(util::lossy_utf8(entry.name), name)) continue;
    (void)standin::foundation::FileManager::default_manager().remove_item(parent / entry.name);
  }
}

}  // namespace bundle
