#pragma once
// The mapping of paths::host in the form a forked child may use before exec: no allocation, no lock.
#include <climits>

namespace standin::paths::detail {

/// `mac_path` itself when the mapping leaves it as it is (also when it is too long for a path of the system), else
/// `out`, holding where the path lives on this machine. The root is the one last published by root() or
/// set_root() (and at start-up). Async-signal-safe.
const char* host_into(const char* mac_path, char (&out)[PATH_MAX]);

}  // namespace standin::paths::detail
