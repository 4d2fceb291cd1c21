#include "core/util/lossy_utf8.h"

namespace util {
namespace {

// The sequence that starts at `i`: a well-formed one (`valid`) or the maximal invalid subsequence there.
struct Utf8Sequence {
  size_t length;
  bool valid;
};

Utf8Sequence utf8_sequence_at(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {1, true};
  // Length of the sequence and the allowed range of its second byte (which rules out overlong forms,
  // surrogates and values above U+10FFFF); later bytes are always 80..BF.
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  }
  size_t good = len == 0 ? 0 : 1;
  while (good > 0 && good < len && i + good < s.size()) {
    const auto c = static_cast<unsigned char>(s[i + good]);
    const bool ok = good == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) break;
    ++good;
  }
  if (len != 0 && good == len) return {len, true};
  return {good == 0 ? 1 : good, false};
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto sequence = utf8_sequence_at(s, i);
    if (sequence.valid) {
      out.append(s.substr(i, sequence.length));
    } else {
      out += kReplacement;
    }
    i += sequence.length;
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto sequence = utf8_sequence_at(s, i);
    if (!sequence.valid) return false;
    i += sequence.length;
  }
  return true;
}

std::string_view first_chars(std::string_view text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (count == n) return text.substr(0, i);
    ++count;
  }
  return text;
}

}  // namespace util
