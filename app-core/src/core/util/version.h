#pragma once

namespace util {
/// The application's version, sent with session creation and compared with update manifests.
inline constexpr const char* VERSION = "0.5.0";
}  // namespace util
