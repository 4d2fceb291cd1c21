#include "core/preview/still.h"

#include <openssl/evp.h>

#include <string>

namespace preview {

namespace {

// RFC 4648 standard alphabet, "=" padding, no line breaks.
std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  // EVP_EncodeBlock also writes a terminating NUL: give it room, then drop it.
  out.resize(out.size() + 1);
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

bool Still::operator==(const Still& other) const {
  if (!(source == other.source) || bool(jpeg) != bool(other.jpeg)) return false;
  return !jpeg || *jpeg == *other.jpeg;
}

std::optional<protocol::Outgoing> to_page(const Still& still) {
  protocol::Outgoing::Thumbnail page{still.source, std::nullopt, std::nullopt};
  if (still.jpeg) {
    if (still.jpeg->size() > kMaxJpegBytes) return std::nullopt;
    page.jpeg = base64(*still.jpeg);
  } else {
    page.minimized = true;
  }
  return protocol::Outgoing{std::move(page)};
}

}  // namespace preview
