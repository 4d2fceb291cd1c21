/*
 * Words an ending by `exited` alone, ignoring the field that does not apply.
 */
#include "core/util/exit_status.h"

#include <fmt/format.h>

namespace util {

std::string ExitStatus::describe() const {
  return exited ? fmt::format("exit status: {}", code) : fmt::format("signal: {}", signal);
}

}  // namespace util
