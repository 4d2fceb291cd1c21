// How much memory a process holds in RAM, as the kernel reports it: for tests that a piece of input leaves no
// lasting trace in the process that read it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

namespace test_support {

/// How much resident memory a byte that a program of this build touches may cost: a sanitizer keeps shadow memory
/// beside the program's own (ThreadSanitizer several times as much, AddressSanitizer an eighth and the redzones of
/// each allocation), and its allocator holds on to what was freed. Bounds on a program's growth scale by it.
inline constexpr std::size_t kResidentPerByte =
#if defined(__SANITIZE_THREAD__)
    6;
#elif defined(__SANITIZE_ADDRESS__)
    2;
#else
    1;
#endif

/// The resident set of process `pid` (VmRSS of /proc/<pid>/status) in bytes; none when it cannot be read.
inline std::optional<std::size_t> resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string key; status >> key;) {
    if (key == "VmRSS:") {
      std::size_t kib = 0;
      if (status >> kib) return kib * 1024;
      return std::nullopt;
    }
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

}  // namespace test_support
