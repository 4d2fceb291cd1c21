/*
 * Connects the engine's platform interface to macOS, mostly by forwarding: file calls and exec go
 * to the POSIX layer, and updates, the browser, thumbnails and the inventory go to their own
 * modules. The clipboard is the exception, as the text is piped through a child process here. The
 * only state is the blocking pool, which the inventory refresh uses.
 */
#include "mac/platform.h"

#include "mac/bundle.h"
#include "mac/console.h"
#include "mac/inventory/inventory.h"
#include "mac/restart.h"
#include "mac/thumbnail.h"
#include "mac/tool.h"
#include "core/util/regular_file.h"
#include "core/util/unique_fd.h"
#include "standin/dyld.h"
#include "standin/posix.h"

namespace platform {

int MacOsFiles::open(const std::filesystem::path& path, int flags, mode_t mode) {
  return standin::posix::open(path, flags, mode);
}

int MacOsFiles::stat(const std::filesystem::path& path, struct ::stat* out) { return standin::posix::stat(path, out); }

int MacOsFiles::unlink(const std::filesystem::path& path) { return standin::posix::unlink(path); }

int MacOsFiles::remove(const std::filesystem::path& path) { return standin::posix::remove(path); }

// Names read before the first failing entry are kept and returned together with that entry's
// error, so callers must check the error before taking the list as complete.
FolderNames MacOsFiles::read_folder(const std::filesystem::path& folder) {
  auto listing = standin::posix::read_folder(folder);
  FolderNames names{{}, listing.error};
  for (auto& entry : listing.entries) {
    if (entry.error) {
      names.error = entry.error;
      break;
    }
    names.names.push_back(std::move(entry.name));
  }
  return names;
}

std::optional<std::filesystem::path> MacOs::executable_path() { return standin::dyld::executable_path(); }

Files& MacOs::files() {
  static MacOsFiles files;
  return files;
}

util::Exec MacOs::exec() { return standin::posix::execvpe; }

ApplyFailure MacOs::apply_update(const std::filesystem::path& target, const std::filesystem::path& download) {
  return restart::apply(target, download);
}

std::filesystem::path MacOs::update_target(const std::filesystem::path& executable) {
  return bundle::bundle_of(executable).value_or(executable);
}

void MacOs::open_url(const std::string& url) { console::open_browser(url); }

bool copy_text(const std::string& text) {
  auto pipe = util::make_pipe();
  if (!pipe) return false;
  auto& [read_end, write_end] = *pipe;
  auto pbcopy = tool::spawn(tool::kPbcopy, {}, {.in = read_end.get()});
  // The parent's copy has to go before writing: while it is open, a pbcopy that has died would not
  // cause EPIPE, and a text larger than the pipe's buffer would block forever.
  read_end.reset();
  if (!pbcopy.ok()) return false;
  // SIGPIPE is ignored process-wide, so a reader that is gone gives EPIPE here.
  if (!util::write_all(write_end.get(), text).ok()) {
    // The child is not waited for after a failed write; it is reaped in the background so it leaves no zombie.
    write_end.reset();
    tool::reap_later(std::move(pbcopy.value()));
    return false;
  }
  // Closing the last write end gives pbcopy its end of input; waiting with it still open would
  // leave both processes waiting for each other.
  write_end.reset();
  auto status = pbcopy.value().wait();
  return status.ok() && status.value() == util::ExitStatus{.exited = true, .code = 0};
}

// The qualifier matters: a plain `copy_text` would find this member first and recurse without end.
bool MacOs::copy_text(const std::string& text) { return platform::copy_text(text); }

net::awaitable<protocol::Inventory> MacOs::refresh_inventory(protocol::Inventory current) {
  co_return co_await inventory::refresh(std::move(current), pool_);
}

Thumbnails::Created MacOs::new_thumbnails(std::string ffmpeg, std::shared_ptr<Job> job) {
  return thumbnail::Thumbnails::create(std::move(ffmpeg), std::move(job));
}

}  // namespace platform
