#include "mac/shell/env.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/build_settings.h"
#include "mac/shell/carried.h"
#include "mac/shell/paths.h"
#include "standin/dyld.h"
#include "standin/posix.h"
#include "core/tls_relay/pem.h"
#include "core/util/lossy_utf8.h"
#include "core/util/trusted.h"

namespace shell {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> text_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || util::lossy_utf8(v) != v) return std::nullopt;
  return std::string(v);
}

// The folder of the running executable, when it can be found.
std::optional<fs::path> executable_dir() {
  auto self = standin::dyld::executable_path();
  if (!self) return std::nullopt;
  return self->parent_path();
}

// The written-out program runs as the user with the publish token in its arguments: nothing is compared, written or
// run where another user could have put it or could still swap it. A folder that passes can be changed only by
// its owner or root, so this one check at start holds for the whole run.
util::Result<fs::path> write_ffmpeg(const fs::path& folder, const util::Trust& trust) {
  if (std::string problem = util::trust_problem(folder, trust); !problem.empty()) return util::err(problem);
  auto target = carried::extract(carried::ffmpeg(), folder, "ffmpeg");
  if (!target) return target;
  // An identical copy that is not ours is kept by the write-out, and is refused here.
  if (std::string problem = util::trust_problem(*target, trust); !problem.empty()) return util::err(problem);
  return target;
}

std::string ffmpeg_path(const util::Trust& trust, const std::function<void(std::string_view)>& warn) {
  if (const char* configured = std::getenv("TESSARO_FFMPEG")) return configured;
  fs::path folder = paths::support_dir();
  auto written = write_ffmpeg(folder, trust);
  if (written) return written->string();
  warn(fmt::format("Could not write ffmpeg to {}: {}", folder.string(), written.error()));
  if (auto dir = executable_dir(); dir && present(*dir / "ffmpeg")) return (*dir / "ffmpeg").string();
  const char* homebrew = "/opt/homebrew/bin/ffmpeg";
  if (present(homebrew)) return homebrew;
  return "ffmpeg";
}

}  // namespace

bool present(const fs::path& program) { return standin::posix::access(program.c_str(), F_OK) == 0; }

std::string base() { return text_var("TESSARO_SERVER").value_or(build::server); }

app::Env env(const std::function<void(std::string_view)>& warn) {
  app::Env e;
  e.server = base();
  auto [host, port] =
      media_server(text_var("TESSARO_RTSPS").value_or(fmt::format("{}:8322", build::media_host)));
  e.media_host = std::move(host);
  e.media_port = port;
  e.trust = paths::trust();
  // Without HOME the support folder lies below a per-user folder of the shared temporary folder: made private here
  // (or found so), as every file below it is judged by it. When it is not, the judgement says so where it matters.
  (void)paths::secure_private_root();
  e.ffmpeg = ffmpeg_path(e.trust, warn);
  e.certificate = tls_relay::embedded();
  e.config_path = paths::config_path().string();
  if (const char* mediamtx = std::getenv("TESSARO_MEDIAMTX"); mediamtx != nullptr && present(mediamtx)) {
    e.mediamtx = mediamtx;
  }
  e.direct_loopback = std::getenv("TESSARO_DIRECT_LOOPBACK") != nullptr;
  return e;
}

}  // namespace shell
