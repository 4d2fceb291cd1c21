// The calling thread's last system error as an error code, for the wrappers of system calls.
#pragma once

#include <cerrno>
#include <system_error>

namespace util {

/// errno as a code of the system category (its message is the system's text for it).
inline std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace util
