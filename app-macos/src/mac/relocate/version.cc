#include "mac/relocate/version.h"

#include <charconv>

#include "core/util/lossy_utf8.h"
#include "core/util/white_space.h"

namespace relocate {
namespace {

std::optional<std::uint32_t> number(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (part.empty() || ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> parse_version(std::string_view text) {
  if (util::lossy_utf8(text) != text) return std::nullopt;
  text = util::trim_white_space(text);
  std::vector<std::uint32_t> numbers;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    const auto n = number(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!n) return std::nullopt;
    numbers.push_back(*n);
    if (dot == std::string_view::npos) return numbers;
    start = dot + 1;
  }
}

}  // namespace relocate
