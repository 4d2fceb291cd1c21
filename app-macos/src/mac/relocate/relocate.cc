// First open (`first_open`), in steps; the first that decides ends it:
//  1. hand_to_running_instance: one running instance; the lowest process id survives, a later one hands over.
//  2. run_installed: an installed copy runs in place; a translocated one clears and reopens its original.
//  3. declined: a move refused before for this location asks nothing again.
//  4. ask_to_move: whether to move into the Applications folder.
//  5. dont_move: the quarantine cleared and the refusal remembered; a translocated copy reopens its original.
//  6. move_into_applications: into the writable Applications folder, unless a copy as new is installed there.
// The move itself (`move_to`):
//  1. the destination's folder, created with its parents.
//  2. a fresh work folder beside the destination.
//  3-5. stage_copy: ditto copies the bundle in, codesign checks it, xattr clears its quarantine.
//  6. the staged copy put in place at the destination.
//  7. the work folder removed, whatever happened.
//  8. the source removed once its copy is in place.
#include "mac/relocate/relocate.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <iterator>

#include "core/build_settings.h"
#include "mac/bundle.h"
#include "mac/relocate/version.h"
#include "mac/shell/paths.h"
#include "mac/tool.h"
#include "standin/appkit.h"
#include "standin/cf.h"
#include "standin/foundation.h"
#include "standin/posix.h"
#include "standin/security.h"
#include "core/util/lossy_utf8.h"
#include "core/util/regular_file.h"
#include "core/util/trusted.h"

namespace relocate {
namespace {

constexpr const char* kSystemApplications = "/Applications";
constexpr const char* kBundleName = "Cindral.app";

bool present(const char* name) { return std::getenv(name) != nullptr; }

// The components of a path without empty and "." ones.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p)
    if (!c.empty() && c != ".") out.push_back(c);
  return out;
}

bool inside(const fs::path& path, const fs::path& folder) {
  const auto p = components(path);
  const auto f = components(folder);
  return p.size() >= f.size() && std::equal(f.begin(), f.end(), p.begin());
}

// "Applications" in the raw HOME; the relative "Applications" without HOME.
fs::path home_applications() {
  const char* home = std::getenv("HOME");
  return home ? fs::path(home) / "Applications" : fs::path("Applications");
}

// Inside "/Applications" (as the file manager sees it) or the home folder's "Applications".
bool in_applications_folder(const fs::path& path) {
  namespace foundation = standin::foundation;
  const auto relation =
      foundation::FileManager::default_manager().get_relationship(foundation::Directory::applications, path);
  return relation != foundation::Relationship::other || inside(path, home_applications());
}

void clear_quarantine(const fs::path& path) {
  (void)bundle::tool(tool::kXattr, {"-dr", "com.apple.quarantine", path.string()});
}

util::Result<util::Unit> stage_copy(const fs::path& source, const fs::path& staged) {
  if (auto r = bundle::tool(tool::kDitto, {source.string(), staged.string()}); !r.ok()) return r;
  if (auto r = bundle::tool(tool::kCodesign, {"--verify", "--strict", staged.string()}); !r.ok()) return r;
  clear_quarantine(staged);
  return util::Unit{};
}

bool hand_to_running_instance() {
  const auto self = static_cast<std::int32_t>(::getpid());
  for (const auto& app : standin::appkit::running_applications_with_bundle_identifier(build::bundle_id)) {
    if (app.process_identifier() < self) {
      app.activate_with_options(standin::appkit::kActivateAllWindows);
      return true;
    }
  }
  return false;
}

// `original` lies in an Applications folder.
bool run_installed(const fs::path& bundle, const fs::path& original, bool handoff) {
  if (same_path(original, bundle) || handoff) return false;
  if (!bundle::tool(tool::kXattr, {"-dr", "com.apple.quarantine", original.string()}).ok()) return false;
  reopen(original);
  return true;
}

bool ask_to_move() {
  return ask("Move Cindral to Applications?", "Cindral runs and updates from your Applications folder.",
             "Move to Applications", "Don't Move");
}

bool dont_move(const fs::path& bundle, const fs::path& original, const fs::path& marker) {
  clear_quarantine(original);
  remember(marker, original);
  if (same_path(original, bundle)) return false;
  reopen(original);
  return true;
}

bool move_into_applications(const fs::path& original) {
  const fs::path destination = standin::posix::access_writable(kSystemApplications)
                                   ? fs::path(kSystemApplications) / kBundleName
                                   : home_applications() / kBundleName;
  if (keeps_installed(destination, original)) {
    reopen(destination);
    return true;
  }
  auto moved = move_to(original, destination);
  if (moved.ok()) {
    reopen(destination);
    return true;
  }
  ask(fmt::format("Couldn't move Cindral ({}). Drag it to Applications yourself.", moved.error()), "", "OK",
      std::nullopt);
  return false;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

fs::path original(const fs::path& bundle) {
  namespace cf = standin::cf;
  const std::string bytes = bundle.string();
  cf::UrlRef url = cf::url_create_from_file_system_representation(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<long>(bytes.size()), true);
  if (!url) return bundle;
  fs::path result = bundle;
  bool translocated = false;
  if (standin::security::translocate_is_translocated_url(url, &translocated, nullptr) && translocated) {
    if (cf::UrlRef from = standin::security::translocate_create_original_path_for_url(url, nullptr)) {
      std::array<std::uint8_t, 4096> buffer{};
      if (cf::url_get_file_system_representation(from, true, buffer.data(), static_cast<long>(buffer.size()))) {
        const auto* begin = reinterpret_cast<const char*>(buffer.data());
        result = fs::path(std::string(begin, ::strnlen(begin, buffer.size())));
      }
      cf::release(from);
    }
  }
  cf::release(url);
  return result;
}

bool first_open(const fs::path& bundle, const fs::path& original) {
  const bool handoff = present(kHandoff);
  if (!handoff && !present("TESSARO_UPDATED_FROM") && hand_to_running_instance()) return true;
  if (in_applications_folder(original)) return run_installed(bundle, original, handoff);
  const fs::path marker = paths::support_dir() / "no-move";
  if (declined(marker, original)) return false;
  if (!ask_to_move()) return dont_move(bundle, original, marker);
  return move_into_applications(original);
}

std::string ns(const std::string& text) { return text.find('\0') == std::string::npos ? text : std::string(); }

bool ask(const std::string& message, const std::string& informative, const std::string& first,
         const std::optional<std::string>& second) {
  auto& app = standin::appkit::Application::shared();
  app.set_activation_policy(standin::appkit::kActivationPolicyRegular);
  app.activate_ignoring_other_apps(true);
  standin::appkit::Alert alert;
  alert.set_message_text(ns(message));
  alert.set_informative_text(ns(informative));
  alert.add_button_with_title(ns(first));
  if (second) alert.add_button_with_title(ns(*second));
  return alert.run_modal() == standin::appkit::kAlertFirstButtonReturn;
}

void reopen(const fs::path& path) {
  (void)bundle::tool(tool::kOpen, {"-n", "--env", fmt::format("{}=1", kHandoff), path.string()});
}

util::Result<util::Unit> move_to(const fs::path& source, const fs::path& destination) {
  auto& files = standin::foundation::FileManager::default_manager();
  if (auto ec = files.create_directory(destination.parent_path(), true)) return util::err(ec.message());
  const fs::path work = bundle::work_dir(destination, ::getpid());
  (void)files.remove_item(work);
  const fs::path staged = work / kBundleName;
  auto result = stage_copy(source, staged);
  if (result.ok()) {
    if (auto r = bundle::put_in_place(staged, destination); !r.ok()) result = util::err(r.error().message());
  }
  (void)files.remove_item(work);
  if (result.ok()) (void)files.remove_item(source);  // a source on a read-only volume simply stays
  return result;
}

std::optional<std::vector<std::uint32_t>> version(const fs::path& bundle) {
  const auto out = bundle::tool_output(tool::kPlutil, {"-extract", "CFBundleShortVersionString", "raw", "-o", "-",
                                       (bundle / "Contents/Info.plist").string()});
  if (!out) return std::nullopt;
  return parse_version(*out);
}

bool keeps_installed(const fs::path& destination, const fs::path& running) {
  const auto installed = version(destination);
  if (!installed) return false;
  const auto mine = version(running);
  return !mine || *installed >= *mine;
}

bool declined(const fs::path& marker, const fs::path& path) {
  // A marker another user could have written is not ours to obey.
  if (!util::trust_problem(marker, paths::trust()).empty()) return false;
  // Only a regular file counts: a link is not followed, and a FIFO planted there cannot hold up the start.
  auto file = util::open_regular(marker, O_RDONLY);
  if (!file.ok()) return false;
  auto read = util::read_all(file->get());
  if (!read.ok()) return false;
  const std::string& text = *read;
  const std::string wanted = path.string();
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (text.compare(at, end - at, wanted) == 0) return true;
    at = end + 1;
  }
  return false;
}

void remember(const fs::path& marker, const fs::path& path) {
  if (!paths::secure_private_root().ok()) return;
  (void)util::make_folders(marker.parent_path());
  if (!util::trust_problem(marker, paths::trust()).empty()) return;
  // Never through a link, into another kind of file or into a file with another name too (a hard link) planted at
  // the marker's path; created without write access for others whatever the umask, as it is read back.
  auto file = util::open_single_link(marker, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!file.ok()) return;
  const std::string line = path.string() + "\n";
  (void)util::write_all(file->get(), line);
}

}  // namespace relocate
