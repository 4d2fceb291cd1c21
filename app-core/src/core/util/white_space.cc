/*
 * Trims Unicode white space from UTF-8 text, giving back views into the caller's bytes. Each end
 * loses one whole sequence at a time, strictly decoded and then tested by code point. Ill-formed
 * bytes therefore stop the trimming and stay in the text.
 */
#include "core/util/white_space.h"

#include <cstdint>
#include <optional>

namespace util {
namespace {

std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;  // a stray byte: decodes to nothing, so never white space
}

/// The code point of `s` when it is exactly one well-formed (shortest-form) UTF-8 sequence; none otherwise.
std::optional<char32_t> decode(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  if (s.empty() || sequence_length(b(0)) != s.size()) return std::nullopt;
  if (s.size() == 1) return b(0) < 0x80 ? std::optional<char32_t>(b(0)) : std::nullopt;
  static constexpr std::uint8_t kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  char32_t c = b(0) & kLeadMask[s.size()];
  for (std::size_t i = 1; i < s.size(); ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b(i) & 0x3F);
  }
  // Refuses overlong forms: C0 A0 gives 0x20, below the 0x80 a two-byte sequence must reach, so it
  // does not count as a space.
  if (c < kSmallest[s.size()]) return std::nullopt;
  return c;
}

bool white_at(std::string_view s) {
  auto c = decode(s);
  return c && is_white_space(*c);
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space_end(std::string_view s) {
  while (!s.empty()) {
    // Steps back over continuation bytes to a lead byte, taking at most four bytes: E3 80 80 is
    // taken from E3 and decodes to 0x3000.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    if (!white_at(s.substr(start))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = sequence_length(static_cast<std::uint8_t>(s.front()));
    // A sequence cut short by the end of the text stays.
    if (n > s.size() || !white_at(s.substr(0, n))) break;
    s.remove_prefix(n);
  }
  return trim_white_space_end(s);
}

}  // namespace util
