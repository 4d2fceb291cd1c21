// Applying an update (`apply`): a bundle is swapped (`swap_bundle`) and opened anew (`relaunch`); a bare
// executable is swapped (`swap`) and run in this process's place (`restart`). The bundle swap, in steps:
//  1. clear_work_dir: a fresh work folder beside the installed bundle.
//  2. unpack: ditto unpacks the zip into the work folder.
//  3-4. unpacked_bundle: the work folder's listing, which must hold exactly one bundle.
//  5. verify_signature: codesign checks the bundle's signature strictly.
//  6. check_program: the bundle holds its program, reached through no link.
//  7. swap_into_place: the bundle put in place over the installed one.
//  8. clear_work_dir again, and the zip removed, whatever happened.
#include "mac/restart.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <system_error>
#include <vector>

#include "mac/bundle.h"
#include "mac/console.h"
#include "standin/foundation.h"
#include "standin/posix.h"
#include "mac/tool.h"
#include "core/os/descriptors.h"
#include "core/os/exec.h"
#include "core/util/system_error.h"
#include "core/util/version.h"

namespace restart {
namespace {

ApplyFailure not_applied(std::string text) { return {ApplyFailure::NotApplied{std::move(text)}}; }
ApplyFailure not_restarted(std::string text) { return {ApplyFailure::NotRestarted{std::move(text)}}; }

std::string updated_from() { return fmt::format("{}={}", kUpdatedFrom, util::VERSION); }

void clear_work_dir(const fs::path& work) {
  (void)standin::foundation::FileManager::default_manager().remove_item(work);
}

util::Result<util::Unit, ApplyFailure> unpack(const fs::path& zip, const fs::path& work) {
  if (auto r = bundle::tool(tool::kDitto, {"-x", "-k", zip.string(), work.string()}); !r.ok()) {
    return util::Err{not_applied(r.error())};
  }
  return util::Unit{};
}

util::Result<fs::path, ApplyFailure> unpacked_bundle(const fs::path& work) {
  const auto listing = standin::posix::read_folder(work);
  if (listing.error) return util::Err{not_applied(listing.error.message())};
  std::vector<fs::path> apps;
  for (const auto& entry : listing.entries) {
    if (entry.error) continue;  // an entry that cannot be read is skipped; the ones after it still count
    if (fs::path(entry.name).extension() == ".app") apps.push_back(work / entry.name);
  }
  if (apps.size() != 1) return util::Err{not_applied(fmt::format("the download holds {} apps", apps.size()))};
  return apps[0];
}

util::Result<util::Unit, ApplyFailure> verify_signature(const fs::path& app) {
  if (auto r = bundle::tool(tool::kCodesign, {"--verify", "--strict", app.string()}); !r.ok()) {
    return util::Err{not_applied(r.error())};
  }
  return util::Unit{};
}

// codesign vouches for what is sealed, not that the program is there: a bundle whose program is missing, or is a
// link or anything but a regular file, would leave the user with nothing that opens.
util::Result<util::Unit, ApplyFailure> check_program(const fs::path& app) {
  if (auto r = bundle::holds_program(app); !r.ok()) {
    return util::Err{not_applied(fmt::format("the app in the download has no program ({})", r.error()))};
  }
  return util::Unit{};
}

util::Result<util::Unit, ApplyFailure> swap_into_place(const fs::path& app, const fs::path& installed) {
  if (auto r = bundle::put_in_place(app, installed); !r.ok()) return util::Err{not_applied(r.error().message())};
  return util::Unit{};
}

util::Result<util::Unit, ApplyFailure> stage_and_swap(const fs::path& installed, const fs::path& zip,
                                                      const fs::path& work) {
  if (auto r = unpack(zip, work); !r.ok()) return r;
  auto app = unpacked_bundle(work);
  if (!app.ok()) return util::Err{app.error()};
  if (auto r = verify_signature(*app); !r.ok()) return r;
  if (auto r = check_program(*app); !r.ok()) return r;
  return swap_into_place(*app, installed);
}

}  // namespace

ApplyFailure apply(const fs::path& target, const fs::path& download) {
  if (target.extension() == ".app") {
    if (auto r = swap_bundle(target, download); !r.ok()) return r.error();
    return relaunch(target);
  }
  if (auto r = swap(target, download); !r.ok()) return r.error();
  return restart(target);
}

util::Result<util::Unit, ApplyFailure> swap_bundle(const fs::path& installed, const fs::path& zip) {
  const fs::path work = bundle::work_dir(installed, ::getpid());
  clear_work_dir(work);
  auto result = stage_and_swap(installed, zip, work);
  clear_work_dir(work);
  (void)standin::foundation::FileManager::default_manager().remove_item(zip);
  return result;
}

util::Result<util::Unit, ApplyFailure> swap(const fs::path& executable, const fs::path& download) {
  if (standin::posix::chmod(download, 0755) != 0 || standin::posix::renamex_np(download, executable, 0) != 0) {
    return util::Err{not_applied(util::last_error().message())};
  }
  return util::Unit{};
}

ApplyFailure relaunch(const fs::path& bundle) {
  auto open = tool::spawn(tool::kOpen, {"-n", "--env", updated_from(), bundle.string()}, {});
  if (!open.ok()) return not_restarted(open.error().message());
  auto status = open.value().wait();
  if (!status.ok()) return not_restarted(status.error().message());
  // Other threads still run: no static destructors, which could wait on them.
  if (status.value() == util::ExitStatus{.exited = true, .code = 0}) console::exit_now(0);
  return not_restarted(fmt::format("open exited with {}", status.value().describe()));
}

ApplyFailure restart(const fs::path& executable) {
  std::vector<std::string> args = standin::foundation::ProcessInfo::shared().arguments();
  if (args.empty()) args.push_back(executable.string());
  args[0] = executable.string();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::setenv(kUpdatedFrom, util::VERSION, 1);
  // The new image must not inherit our sockets and pipes; marking them keeps them usable if exec fails.
  os::mark_close_on_exec_from(3);
  // Nor our blocked termination signals (the mask survives exec); restored if exec fails.
  sigset_t none, ours;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, &ours);
  standin::posix::execve(executable.c_str(), argv.data(), os::environment());
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &ours, nullptr);
  return not_restarted(std::error_code(err, std::system_category()).message());
}

}  // namespace restart
