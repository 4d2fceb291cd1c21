/*
 * Provides reference-counted strings and file URLs with C-style copy-out. Creation rejects bad
 * input by returning null, and later calls rely on that check. Copying out needs room for a
 * terminating zero and writes nothing when it fails.
 */
#include "standin/cf.h"

#include <cstring>
#include <optional>

namespace standin::cf {

void Object::retain() const { refs_.fetch_add(1); }
// True only for the call that drops the last reference, so exactly one caller goes on to delete
// the object.
bool Object::release() const { return refs_.fetch_sub(1) == 1; }

void retain(const Object* object) {
  if (object) object->retain();
}

void release(const Object* object) {
  if (object && object->release()) delete object;
}

namespace {

// Counts UTF-16 code units; nullopt for malformed UTF-8.
std::optional<long> utf16_length(std::string_view s) {
  long units = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = std::uint8_t(s[i]);
    // The lead byte's high bits give the sequence length: 0xC3 starts two bytes, while a stray
    // continuation byte such as 0x80 gives 0 and is rejected.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return std::nullopt;
    std::uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = std::uint8_t(s[i + k]);
      if ((c >> 6) != 2) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point allowed per length, which rejects overlong forms: C0 80 decodes to 0,
    // below 0x80.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    // Code points from 0x10000 up need a surrogate pair, so a four-byte sequence counts as two
    // units.
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units;
}

}  // namespace

StringRef string_create_with_utf8(std::string_view utf8) {
  if (!utf16_length(utf8)) return nullptr;
  return new String(std::string(utf8));
}

// Dereferences without a check because string_create_with_utf8 lets only well-formed text through.
long string_get_length(StringRef s) { return s ? *utf16_length(s->utf8()) : 0; }

bool string_get_cstring(StringRef s, char* buffer, long buffer_size, StringEncoding encoding) {
  if (!s || !buffer || encoding != kStringEncodingUTF8) return false;
  const std::string& text = s->utf8();
  if (long(text.size()) + 1 > buffer_size) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

UrlRef url_create_from_file_system_representation(const std::uint8_t* bytes, long length, bool is_directory) {
  if (!bytes || length <= 0) return nullptr;
  // Trailing slashes are dropped but a lone root stays: "/a//" becomes "/a" and "//" becomes "/".
  std::string path(reinterpret_cast<const char*>(bytes), std::size_t(length));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return new Url(std::move(path), is_directory);
}

bool url_get_file_system_representation(UrlRef url, bool, std::uint8_t* buffer, long max_length) {
  if (!url || !buffer) return false;
  const std::string& p = url->path();
  if (long(p.size()) + 1 > max_length) return false;
  std::memcpy(buffer, p.data(), p.size());
  buffer[p.size()] = 0;
  return true;
}

}  // namespace standin::cf
