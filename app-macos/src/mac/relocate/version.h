// The text of a bundle's version as plutil prints it, read as a list of numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace relocate {

/// `text` without white space at either end, split at every "."; each part an unsigned 32-bit decimal number
/// (one leading "+" allowed). None when the text is not valid UTF-8 or any part, an empty one included, fails.
std::optional<std::vector<std::uint32_t>> parse_version(std::string_view text);

}  // namespace relocate
