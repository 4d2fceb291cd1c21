/*
 * Turns an update manifest into an offer only if its signature matches. parse_manifest reads the
 * text, checks the form of version, hash and file name, decodes key and signature from hex, and
 * verifies the signature over a message rebuilt from the fields. A failure at any step gives
 * nothing, without saying which step it was. The character checks take ASCII only and don't depend
 * on the locale.
 */
#include "core/update/manifest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fmt/format.h>
#include <memory>

namespace update {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool all_hex(std::string_view s) { return std::all_of(s.begin(), s.end(), is_hex_digit); }

// A result of -1 marks a character that is no hex digit; unhex relies on it.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::uint32_t> number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : part) {
    if (!is_digit(c)) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so n stays within 32 bits and the next step can't overflow 64.
    // Leading zeros pass: "007" gives 7.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// A name of ASCII letters, digits, '.', '_' and '-', never two dots in a row: it cannot leave its folder, add a
// path segment to a URL, or carry a query, fragment or escape.
bool plain_file_name(std::string_view file) {
  if (file.empty() || file.find("..") != std::string_view::npos) return false;
  return std::all_of(file.begin(), file.end(), [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '-';
  });
}

std::optional<std::string> decode_checked(std::string_view text) {
  if (text.size() % 2 != 0 || !all_hex(text)) return std::nullopt;
  return unhex(text);
}

// One deleter type for both OpenSSL handles; the overload is picked by pointer type.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Takes exactly three numbers: "1.2" fails on the count, and "1.2." on the empty part after the
// last dot.
std::optional<Version> Version::parse(std::string_view text) {
  if (text.size() > 32) return std::nullopt;
  std::uint32_t parts[3];
  std::size_t count = 0;
  while (true) {
    auto dot = text.find('.');
    auto value = number(text.substr(0, dot));
    // The count is tested before the write below, which keeps a fourth part out of the array.
    if (!value || count == 3) return std::nullopt;
    parts[count++] = *value;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count != 3) return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

std::string Version::fmt() const { return fmt::format("{}.{}.{}", major, minor, patch); }

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would give an index outside the digit table.
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string signed_message(std::string_view context, std::string_view platform, std::string_view version,
                           std::string_view file, std::string_view sha256) {
  // The hash is lower-cased so that its letter case doesn't affect the check, while the version is
  // used as written. Field order and line breaks must match what was signed.
  return fmt::format("{}\n{}\n{}\n{}\n{}", context, platform, version, file, lower(sha256));
}

bool verify_ed25519(std::string_view key, std::string_view signature, std::string_view message) {
  if (key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, KeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, KeyFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing; OpenSSL then takes the whole message
  // in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a valid signature; 0 and negative results both count as failure.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<Offer> parse_manifest(std::string_view text, std::string_view platform, std::string_view key_hex,
                                    std::string_view context) {
  auto manifest = json::read_text<Manifest>(text);
  if (!manifest.ok()) return std::nullopt;
  const Manifest& m = *manifest;
  auto version = Version::parse(m.version);
  if (!version) return std::nullopt;
  if (m.sha256.size() != 64 || !all_hex(m.sha256)) return std::nullopt;
  if (!plain_file_name(m.file)) return std::nullopt;
  // The key's length isn't checked here: one other than 32 bytes fails in verify_ed25519.
  auto key = decode_checked(key_hex);
  if (!key) return std::nullopt;
  auto signature = decode_checked(m.signature);
  if (!signature || signature->size() != 64) return std::nullopt;
  // Uses the version text from the manifest, not the parsed one: "01.2.3" would be rebuilt as
  // "1.2.3" and no longer match its signature.
  if (!verify_ed25519(*key, *signature, signed_message(context, platform, m.version, m.file, m.sha256)))
    return std::nullopt;
  std::optional<std::uint64_t> size;
  // A size of 0 is treated as not given.
  if (m.size && *m.size > 0) size = m.size;
  return Offer{*version, m.file, lower(m.sha256), size};
}

}  // namespace update
