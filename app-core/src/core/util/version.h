#pragma once

#include "core/build_settings.h"

namespace util {
/// The application's version, sent with session creation and compared with update manifests; the build takes it
/// from the project's version, so it is written in one place.
inline constexpr const char* VERSION = build::version;
}  // namespace util
