// How a child process ended, and the one text of it.
#pragma once

#include <string>

namespace util {

/// How a child ended: a normal exit with its code, or the signal that ended it. Passive value.
struct ExitStatus {
  bool exited = false;  ///< true for a normal exit (then `code` is meaningful), false when a signal ended it
  int code = 0;
  int signal = 0;
  bool operator==(const ExitStatus&) const = default;
  /// As a person reads it: "exit status: 3" or "signal: 9".
  std::string describe() const;
};

}  // namespace util
