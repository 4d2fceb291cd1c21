// The pinned certificate: PEM text to DER bytes, and the certificate built into the program.
#pragma once

#include <string_view>
#include <vector>

#include "core/tls_relay/error.h"
#include "core/util/result.h"

namespace tls_relay {

/// DER bytes of one X.509 certificate.
using Der = std::vector<unsigned char>;

/// The DER bytes of the first CERTIFICATE section of `pem`; other sections before it are skipped. Without a
/// readable certificate: an `InvalidData` error whose text is the PEM reader's description.
util::Result<Der, IoError> parse_pem(std::string_view pem);

/// The built-in certificate (the build setting CINDRAL_CERTIFICATE, read at configure time). A built-in
/// text that does not parse stops the program.
Der embedded();

}  // namespace tls_relay
