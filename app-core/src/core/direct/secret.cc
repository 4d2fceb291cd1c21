/*
 * Draws a fresh secret from OpenSSL's generator and spells it in hexadecimal.
 */
#include "core/direct/secret.h"

#include <openssl/rand.h>

namespace direct {

util::Result<std::string> random_secret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return util::err("No random numbers for MediaMTX's secret.");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    // The high half goes first: byte 0xA7 becomes "a7".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace direct
