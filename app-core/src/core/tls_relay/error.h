// Errors of the loopback-to-TLS relay: an I/O failure with its kind and text, and why a relay failed.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace tls_relay {

/// The kinds of I/O failure the relay tells apart; OS and TLS failures are `Other` with their code.
enum class IoKind { TimedOut, InvalidInput, InvalidData, WriteZero, Other };

/// One I/O failure. Passive value; `code` is the wrapped lower-level error when there is one.
struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;
  boost::system::error_code code;

  /// An `Other` failure that wraps `code`, described by its message.
  static IoError from(boost::system::error_code code);
};

/// An I/O failure of kind "timed out" with `text`.
IoError timed_out(std::string text);

/// True when `error` wraps a TLS handshake failure of the "invalid certificate" kind, whatever its detail.
bool is_mismatch(const IoError& error);

/// Why a relay failed: the server's certificate is not the pinned one, or any other I/O failure.
struct RelayError {
  enum class Kind { Mismatch, Io };
  Kind kind = Kind::Io;
  IoError io;  // meaningful only for Kind::Io

  static RelayError mismatch() { return {Kind::Mismatch, {}}; }
  static RelayError from(IoError io) { return {Kind::Io, std::move(io)}; }
  bool is_mismatch() const { return kind == Kind::Mismatch; }
};

/// "Mismatch" or "I/O error (<kind>): <text>", for logs and test messages.
std::string describe(const RelayError& error);
const char* kind_name(IoKind kind);

}  // namespace tls_relay
