// Choice of the inventory encoder for a codec. Pure; any thread.
#pragma once

#include <optional>
#include <vector>

#include "core/protocol/inventory.h"

namespace encoders {

/// A copy of the first encoder for `codec`, in inventory order; none when there is none (the caller then falls
/// back to the CPU encoder).
std::optional<protocol::Encoder> pick(const std::vector<protocol::Encoder>& encoders, protocol::Codec codec);

}  // namespace encoders
