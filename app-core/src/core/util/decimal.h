// Unsigned decimal numbers as the program reads them from outside text (window ids, pid files, version parts).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace util {

/// `text` as an unsigned 32-bit decimal number: digits only, after at most one leading "+"; none for an empty
/// text, any other character or a value above 4294967295.
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace util
