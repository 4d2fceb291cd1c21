// The user warnings of a stream: the capture's own warnings, the CPU-encoder notice and why the stream is slow.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/protocol/state.h"

namespace transmitter::policy {

/// Why a stream falls behind, as derived from the upload watch's verdict.
enum class Slowness { upload, encoder, none };

/// none when not `behind`; upload when the attempt's last statistics show a send wait of at least 0.25 (the
/// relay spends that share of the time writing); encoder otherwise, also before any statistics exist.
Slowness slowness(bool behind, const std::optional<protocol::Stats>& last_stats);

/// The `extra` texts in order, then the CPU-encoder notice when `cpu` (the encoder is exactly "libx264"), then
/// the text for `cause`.
std::vector<std::string> warnings(std::vector<std::string> extra, bool cpu, Slowness cause);

}  // namespace transmitter::policy
