#include "util/utf8.h"

#include <cstddef>

namespace util {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

/// Length of the sequence a lead byte starts and the allowed range of its second byte; 0 for a byte that cannot
/// start a sequence.
struct Lead {
  std::size_t length;
  unsigned char low;
  unsigned char high;
};

Lead lead_of(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};  // no UTF-16 surrogates
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

}  // namespace

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const Lead lead = lead_of(c);
    std::size_t good = lead.length == 0 ? 0 : 1;  // bytes of the sequence that are valid so far
    while (good > 0 && good < lead.length && i + good < bytes.size()) {
      const auto b = static_cast<unsigned char>(bytes[i + good]);
      const bool fits = good == 1 ? (b >= lead.low && b <= lead.high) : (b >= 0x80 && b <= 0xBF);
      if (!fits) break;
      ++good;
    }
    if (lead.length != 0 && good == lead.length) {
      out.append(bytes.substr(i, good));
      i += good;
    } else {
      out.append(kReplacement);
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

}  // namespace util
