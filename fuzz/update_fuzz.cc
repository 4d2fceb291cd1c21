// The update manifest and its versions. For every input: a version that parses lies in range and writes back to
// text that parses to the same version; hexadecimal reads back; a manifest that reads writes back (compactly and
// indented) to text that reads back equal; and the same manifest signed with the fuzzer's own key gives an offer
// exactly when its facts pass the checks, an offer whose parts lie in their documented ranges, and no offer for
// another platform.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "check.h"
#include "core/json/bind.h"
#include "core/update/manifest.h"

namespace {

using fuzz::check;

constexpr std::string_view kContext = "fuzz signing context";
constexpr std::string_view kPlatform = "macos-app";

struct Keys {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::string public_hex;
};

// A fixed Ed25519 key pair, so that runs repeat.
const Keys& keys() {
  static const Keys k = [] {
    Keys out;
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
    out.key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed));
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    EVP_PKEY_get_raw_public_key(out.key.get(), raw, &length);
    out.public_hex = update::hex(std::string_view(reinterpret_cast<const char*>(raw), length));
    return out;
  }();
  return k;
}

std::string sign_hex(std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  std::size_t length = sizeof sig;
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, keys().key.get());
  EVP_DigestSign(ctx.get(), sig, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  return update::hex(std::string_view(reinterpret_cast<const char*>(sig), length));
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool same(const update::Manifest& a, const update::Manifest& b) {
  return a.version == b.version && a.file == b.file && a.size == b.size && a.sha256 == b.sha256 &&
         a.signature == b.signature;
}

void version(std::string_view text) {
  auto v = update::Version::parse(text);
  if (!v) return;
  check(text.size() <= 32, "a parsed version text is at most 32 bytes");
  check(std::count(text.begin(), text.end(), '.') == 2, "a parsed version has three parts");
  std::string written = v->fmt();
  check(written.size() <= text.size(), "a version writes no longer than it was read");
  auto again = update::Version::parse(written);
  check(again && *again == *v, "a version written and read back");
}

void hexadecimal(std::string_view text) {
  auto bytes = update::unhex(update::hex(text));
  check(bytes && *bytes == text, "bytes written as hexadecimal and read back");
  if (auto read = update::unhex(text)) check(update::hex(*read) == lower(std::string(text)), "hexadecimal read back");
}

void manifest(std::string_view text) {
  const Keys& k = keys();
  (void)update::parse_manifest(text, kPlatform, k.public_hex, kContext);
  auto m = json::read_text<update::Manifest>(text);
  if (!m) return;
  for (auto style : {json::Style::compact, json::Style::pretty}) {
    auto back = json::read_text<update::Manifest>(json::to_string(*m, style));
    check(back.ok() && same(*back, *m), "Manifest written and read back");
  }

  // The same facts signed: the signature is then no reason to refuse, and the other checks decide alone.
  update::Manifest signed_copy = *m;
  signed_copy.signature = sign_hex(update::signed_message(kContext, kPlatform, m->version, m->file, m->sha256));
  const std::string signed_text = json::to_string(signed_copy);
  auto offer = update::parse_manifest(signed_text, kPlatform, k.public_hex, kContext);
  auto v = update::Version::parse(m->version);
  const bool digest_ok = m->sha256.size() == 64 && std::all_of(m->sha256.begin(), m->sha256.end(), [](char c) {
                           return is_lower_hex(c) || (c >= 'A' && c <= 'F');
                         });
  const bool file_ok = !m->file.empty() && m->file.find("..") == std::string::npos &&
                       std::all_of(m->file.begin(), m->file.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                c == '.' || c == '_' || c == '-';
                       });
  check(offer.has_value() == (v && digest_ok && file_ok), "a signed manifest is offered exactly when it checks");
  if (!offer) return;
  check(offer->version == *v, "the offer's version is the manifest's");
  check(offer->file == m->file, "the offer's file is the manifest's");
  check(offer->digest == lower(m->sha256) && std::all_of(offer->digest.begin(), offer->digest.end(), is_lower_hex),
        "the offer's digest is 64 lower-case hexadecimal digits");
  check(offer->size == (m->size && *m->size > 0 ? m->size : std::nullopt), "the offer's size is present and > 0");
  check(!update::parse_manifest(signed_text, "linux-app", k.public_hex, kContext),
        "a signature binds the platform");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  version(text);
  hexadecimal(text);
  manifest(text);
  return 0;
}
