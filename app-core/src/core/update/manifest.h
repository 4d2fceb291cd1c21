// The signed update manifest: versions, the manifest record, hexadecimal helpers and the checked offer.
// Everything here is pure and safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/bind.h"

namespace update {

/// "MAJOR.MINOR.PATCH", each an unsigned 32-bit number; ordered by major, then minor, then patch.
struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  /// None for a text over 32 bytes, not exactly three dot-separated parts, or a part that is not 1+ ASCII
  /// digits fitting 32 bits (leading zeros allowed).
  static std::optional<Version> parse(std::string_view text);
  /// "{}.{}.{}" in plain decimal.
  std::string fmt() const;

  auto operator<=>(const Version&) const = default;
};

/// The document the service publishes per platform. Passive value.
struct Manifest {
  std::string version;
  std::string file;
  std::optional<std::uint64_t> size;
  std::string sha256;
  std::string signature;
};
constexpr auto json_shape(json::Tag<Manifest>) {
  return json::record<Manifest>("struct Manifest", json::ArrayForm::prefix,  //
                                json::field("version", &Manifest::version),  //
                                json::field("file", &Manifest::file),        //
                                json::field("size", &Manifest::size),        //
                                json::field("sha256", &Manifest::sha256),    //
                                json::field("signature", &Manifest::signature));
}

/// A verified offer, built only by `parse_manifest`. Passive value.
struct Offer {
  Version version;
  std::string file;                   // the manifest's `file`: a plain file name, safe in a URL path and a path
  std::string digest;                 // the manifest's `sha256` in lower case
  std::optional<std::uint64_t> size;  // present only when given and greater than 0
  bool operator==(const Offer&) const = default;
};

/// Lower-case hexadecimal, two digits per byte.
std::string hex(std::string_view bytes);
/// The bytes of hexadecimal text of either case; none for an odd length or a pair that is not hexadecimal.
std::optional<std::string> unhex(std::string_view text);

/// The exact bytes the signature covers: context, platform, version, file and the lower-cased digest, joined by
/// line feeds.
std::string signed_message(std::string_view context, std::string_view platform, std::string_view version,
                           std::string_view file, std::string_view sha256);

/// True when `signature` (64 bytes) is a valid Ed25519 signature by `key` (32 raw bytes) over `message`.
bool verify_ed25519(std::string_view key, std::string_view signature, std::string_view message);

/// The offer of `text` when it reads as a Manifest and passes every check (version, digest, file name, key,
/// signature), else none, without a reason. `key_hex` is the update key as 64 hexadecimal characters.
std::optional<Offer> parse_manifest(std::string_view text, std::string_view platform, std::string_view key_hex,
                                    std::string_view context);

}  // namespace update
