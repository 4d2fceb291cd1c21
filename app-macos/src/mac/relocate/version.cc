/*
 * Parses a dotted version into numbers that compare part by part, so 1.10 ranks above 1.9.
 */
#include "mac/relocate/version.h"

#include "core/util/decimal.h"
#include "core/util/lossy_utf8.h"
#include "core/util/white_space.h"

namespace relocate {

std::optional<std::vector<std::uint32_t>> parse_version(std::string_view text) {
  // Lossy decoding replaces invalid bytes, so any difference means invalid UTF-8.
  if (util::lossy_utf8(text) != text) return std::nullopt;
  text = util::trim_white_space(text);
  std::vector<std::uint32_t> numbers;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? text.size() : dot;
    const auto n = util::parse_u32(text.substr(start, end - start));
    if (!n) return std::nullopt;
    numbers.push_back(*n);
    if (dot == std::string_view::npos) return numbers;
    // After "1." start equals the text's size, so the next part is empty and fails.
    start = dot + 1;
  }
}

}  // namespace relocate
