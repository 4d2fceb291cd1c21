/*
 * Reads PEM text section by section until a certificate turns up and returns its DER bytes; the
 * certificate built into the program goes through the same parser. OpenSSL's per-thread error
 * queue is emptied before parsing, so the text of a failure cannot come from an earlier call.
 */
#include "core/tls_relay/pem.h"

#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "core/certificate_pem.h"
#include "core/util/stream_writer.h"

namespace tls_relay {

namespace {

struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using OpenSslText = std::unique_ptr<char, OpenSslFree>;

// The reason of the most recent OpenSSL error, e.g. "no start line"; clears the thread's error queue.
std::string pem_error() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  ERR_clear_error();
  return reason != nullptr ? reason : "no certificate found";
}

}  // namespace

util::Result<Der, IoError> parse_pem(std::string_view pem) {
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return util::Err{IoError{IoKind::InvalidData, pem_error(), {}}};
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1)
      return util::Err{IoError{IoKind::InvalidData, pem_error(), {}}};
    // Ownership is taken before the label is checked, so the three buffers of a skipped section
    // are freed on each round too.
    OpenSslText owned_name(name), owned_header(header), owned_data(reinterpret_cast<char*>(data));
    if (std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0)
      return Der(data, data + length);
  }
}

Der embedded() {
  // Parsed once, on the first call, even when several threads arrive together; each caller gets
  // its own copy.
  static const Der der = [] {
    auto parsed = parse_pem(build::certificate_pem);
    if (!parsed.ok()) {
      util::abort_with(fmt::format("built-in certificate: {}\n", parsed.error().text));
    }
    return std::move(parsed).value();
  }();
  return der;
}

}  // namespace tls_relay
