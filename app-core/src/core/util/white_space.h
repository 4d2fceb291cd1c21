// White space as Unicode defines it (the White_Space property), the one definition every trimming in the program
// uses; no locale is consulted.
#pragma once

#include <string_view>

namespace util {

/// Whether `c` has the Unicode White_Space property.
bool is_white_space(char32_t c);

/// UTF-8 text without white space at either end. Bytes that are not well-formed UTF-8 are never white space.
std::string_view trim_white_space(std::string_view text);

/// The same at the end only.
std::string_view trim_white_space_end(std::string_view text);

}  // namespace util
