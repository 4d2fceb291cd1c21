#pragma once
// The dynamic loader's view of the running program (_NSGetExecutablePath).
#include <filesystem>
#include <optional>

namespace standin::dyld {

/// The running executable's path in its macOS form (a program kept under the stand-in root answers with the name
/// it has there, e.g. "/Applications/..."); none when the system cannot say. Thread-safe.
std::optional<std::filesystem::path> executable_path();

}  // namespace standin::dyld
