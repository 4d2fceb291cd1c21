/*
 * Builds a signed update offer in memory from a package file and a private key. The package is
 * read once, and its size, SHA-256 and served bytes all come from that one copy, so they agree
 * even if the file changes later. The hash goes into a short text message, the message is signed,
 * and the signature joins the same values in a JSON manifest. Failures to read or sign surface as
 * exceptions, so no partial offer is returned.
 */
#include "update.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace devsvc {
namespace {

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // High nibble first, so byte 0x3f becomes "3f" and n bytes give 2n lowercase digits.
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("dev-service: cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sign(const std::filesystem::path& key_file, const std::string& message) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(key_file.c_str(), "r"), &std::fclose);
  if (!f) throw std::runtime_error("dev-service: cannot read " + key_file.string());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    throw std::runtime_error("dev-service: not an Ed25519 private key: " + key_file.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[64];
  std::size_t length = sizeof sig;
  // Ed25519 hashes internally, so the digest argument must stay null and the message is signed in
  // one call. The signature is 64 bytes, 128 hex digits in the manifest.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    throw std::runtime_error("dev-service: signing failed");
  return hex(sig, length);
}

}  // namespace

Published publish(const UpdateOptions& options) {
  Published p;
  p.package = read_file(options.package);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(p.package.data()), p.package.size(), digest);
  const std::string sha256 = hex(digest, sizeof digest);
  const std::string file = options.package.filename().string();
  // Five fields joined by four newlines, with none at the end. A verifier must rebuild these exact
  // bytes, so changing the order, a separator or the hash's letter case invalidates the signature.
  const std::string message =
      options.context + "\n" + options.platform + "\n" + options.version + "\n" + file + "\n" + sha256;
  p.manifest = nlohmann::json{{"version", options.version},
                              {"file", file},
                              {"size", p.package.size()},
                              {"sha256", sha256},
                              {"signature", sign(options.signing_key, message)}}
                   .dump();
  p.manifest_target = "/download/version-" + options.platform + ".json";
  p.package_target = "/download/" + file;
  return p;
}

}  // namespace devsvc
