// UTF-8 repair for text read from child processes.
#pragma once

#include <string>
#include <string_view>

namespace util {

/// Returns `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal invalid subpart, as
/// most decoders do). Valid input comes back unchanged.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace util
