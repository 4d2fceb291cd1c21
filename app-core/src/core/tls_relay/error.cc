/*
 * Turns Boost error codes into the relay's own failure values and renders them as text. The code
 * travels beside the text, so a refused certificate can still be recognised later.
 */
#include "core/tls_relay/error.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace tls_relay {

namespace net = boost::asio;

// Asio's timed_out alone becomes TimedOut; an OpenSSL failure ends up as Other.
IoError IoError::from(boost::system::error_code code) {
  return {code == net::error::timed_out ? IoKind::TimedOut : IoKind::Other, code.message(), code};
}

IoError timed_out(std::string text) { return {IoKind::TimedOut, std::move(text), net::error::timed_out}; }

// The category is tested too, because the value is a packed OpenSSL error only within it.
bool is_mismatch(const IoError& error) {
  // OpenSSL reports a refused server certificate, from its own checks or our verifier, with this reason.
  return error.code.category() == net::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(error.code.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

const char* kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::TimedOut: return "timed out";
    case IoKind::InvalidInput: return "invalid input";
    case IoKind::InvalidData: return "invalid data";
    case IoKind::WriteZero: return "write zero";
    case IoKind::Other: break;
  }
  return "other";
}

std::string describe(const RelayError& error) {
  // Returns before reading io, which a mismatch leaves at its defaults.
  if (error.is_mismatch()) return "Mismatch";
  return std::string("I/O error (") + kind_name(error.io.kind) + "): " + error.io.text;
}

}  // namespace tls_relay
