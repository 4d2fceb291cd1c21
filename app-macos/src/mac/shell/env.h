// The engine's settings read from the environment once per start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/app/env.h"

namespace shell {

/// Whether something is at `program` (a macOS path; a relative one from the working folder): how the start-up
/// looks for FFmpeg and MediaMTX before anything runs them (the stand-in's access(2)). Thread-safe.
bool present(const std::filesystem::path& program);

/// The service base URL: TESSARO_SERVER exactly as set, else the built-in one (also when not valid text).
std::string base();

/// A media server value split at its last colon; the port is 8322 unless the rest is a decimal number from 0 to
/// 65535 (one leading "+" allowed).
std::pair<std::string, std::uint16_t> media_server(std::string_view value);

/// Builds the settings; with HOME unset it first makes the per-user folder `paths::private_root` private (or finds
/// it so). Never fails; `warn` gets the sentence when the carried FFmpeg could not be written.
app::Env env(const std::function<void(std::string_view)>& warn);

}  // namespace shell
