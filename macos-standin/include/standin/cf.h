#pragma once
// CoreFoundation-like reference-counted objects: strings and file URLs.
// Create functions hand back a +1 reference; the caller releases it with cf::release.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace standin::cf {

/// Base of every reference-counted object. Thread-safe counting; the last release deletes.
class Object {
 public:
  virtual ~Object() = default;
  void retain() const;
  /// Returns true when this was the last reference (the object is gone).
  bool release() const;

 private:
  mutable std::atomic<std::int64_t> refs_{1};
};

/// An immutable text held as UTF-8; its length counts UTF-16 code units, as the platform's does.
class String : public Object {
 public:
  explicit String(std::string utf8) : utf8_(std::move(utf8)) {}
  const std::string& utf8() const { return utf8_; }

 private:
  std::string utf8_;
};
using StringRef = const String*;

/// A file-system URL (a path, with a flag telling whether it names a folder).
class Url : public Object {
 public:
  Url(std::string path, bool directory) : path_(std::move(path)), directory_(directory) {}
  const std::string& path() const { return path_; }
  bool is_directory() const { return directory_; }

 private:
  std::string path_;
  bool directory_;
};
using UrlRef = const Url*;

using StringEncoding = std::uint32_t;
constexpr StringEncoding kStringEncodingUTF8 = 0x08000100;

void retain(const Object* object);
/// Releases one reference; null is ignored.
void release(const Object* object);

/// A new string from UTF-8 bytes; null when they are not valid UTF-8.
StringRef string_create_with_utf8(std::string_view utf8);
/// Length in UTF-16 code units.
long string_get_length(StringRef s);
/// Writes the text and a terminating zero into buffer; false when it does not fit or the encoding is not UTF-8.
bool string_get_cstring(StringRef s, char* buffer, long buffer_size, StringEncoding encoding);

/// A file URL from path bytes; null for an empty path.
UrlRef url_create_from_file_system_representation(const std::uint8_t* bytes, long length, bool is_directory);
/// Writes the path and a terminating zero into buffer; false when it does not fit.
bool url_get_file_system_representation(UrlRef url, bool resolve_against_base, std::uint8_t* buffer, long max_length);

}  // namespace standin::cf
