// Decoding bytes as UTF-8 where invalid sequences are replaced, for text that comes from outside (process output,
// file names) and must be shown or compared as text.
#pragma once

#include <string>
#include <string_view>

namespace util {

/// The bytes with each maximal invalid subsequence replaced by U+FFFD; valid UTF-8 comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

/// Whether the bytes are well-formed UTF-8 (what `lossy_utf8` gives back unchanged), without a copy.
bool valid_utf8(std::string_view bytes);

/// The first `n` characters (code points) of valid UTF-8 text; all of it when it is shorter.
std::string_view first_chars(std::string_view text, size_t n);

}  // namespace util
