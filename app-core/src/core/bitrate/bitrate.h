// Codec order, codec choice and the table of default bitrates. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/protocol/enums.h"

namespace bitrate {

using protocol::Codec;
using protocol::CodecChoice;

/// True when `a` is strictly preferred to `b` (av1 over h265 over h264).
bool better(Codec a, Codec b);

/// The approved codecs, in their order, that the audience can decode. An absent audience (unknown) lets all
/// through; a present empty one lets none through.
std::vector<Codec> allowed(const std::vector<Codec>& approved, const std::optional<std::vector<Codec>>& audience);

/// The codec a choice means: an explicit choice is itself whatever `allowed` holds; "auto" is the best codec of
/// `allowed`, h264 when it is empty.
Codec effective(CodecChoice choice, const std::vector<Codec>& allowed);

/// The table bitrate in kbit/s. REQUIRES: resolution 720, 1080 or 1440 and fps 30, 60, 90 or 120; any other
/// pair is a broken invariant and throws std::logic_error("valid resolution and fps").
std::uint32_t table_kbps(std::uint32_t resolution, std::uint32_t fps, Codec codec);

}  // namespace bitrate
