// The engine's settings read from the environment once per start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/app/env.h"

namespace shell {

/// The service base URL: TESSARO_SERVER exactly as set, else the built-in one (also when not valid text).
std::string base();

/// A media server value split at its last colon; the port is 8322 unless the rest is a decimal number from 0 to
/// 65535 (one leading "+" allowed).
std::pair<std::string, std::uint16_t> media_server(std::string_view value);

/// Builds the settings. Never fails; `warn` gets the sentence when the carried FFmpeg could not be written.
app::Env env(const std::function<void(std::string_view)>& warn);

}  // namespace shell
