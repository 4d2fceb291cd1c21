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
#include "core/util/private_folder.h"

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

util::Result<fs::path> write_ffmpeg(const fs::path& folder) {
  // Without HOME the folder lies in the shared temporary folder; the extracted program is run from there, so its
  // parent must be ours alone.
  if (auto made = paths::secure_private_root(); !made.ok()) return util::err(made.error());
  return carried::extract(carried::ffmpeg(), folder, "ffmpeg");
}

std::string ffmpeg_path(const std::function<void(std::string_view)>& warn) {
  if (const char* configured = std::getenv("TESSARO_FFMPEG")) return configured;
  fs::path folder = paths::support_dir();
  auto written = write_ffmpeg(folder);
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
  e.ffmpeg = ffmpeg_path(warn);
  e.certificate = tls_relay::embedded();
  e.config_path = paths::config_path().string();
  e.private_root = paths::private_root().string();
  if (const char* mediamtx = std::getenv("TESSARO_MEDIAMTX"); mediamtx != nullptr && present(mediamtx)) {
    e.mediamtx = mediamtx;
  }
  e.direct_loopback = std::getenv("TESSARO_DIRECT_LOOPBACK") != nullptr;
  return e;
}

}  // namespace shell
