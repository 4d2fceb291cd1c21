// The protocol's closed enumerations: written as their lower-case JSON texts; a name outside the set fails the
// record that holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json/bind.h"

namespace protocol {

/// The codec a stream configuration asks for; `automatic` ("auto") lets the system choose.
enum class CodecChoice : std::uint8_t { automatic, av1, h265, h264 };

/// A video codec. The index is the order of preference: lower is better.
enum class Codec : std::uint8_t { av1, h265, h264 };

/// How the stream leaves the machine: through the service's media server, or a local MediaMTX (Direct).
enum class Transport : std::uint8_t { server, direct };

/// Whether the service announces the stream.
enum class AnnounceMode : std::uint8_t { off, chat };

constexpr auto json_shape(json::Tag<CodecChoice>) {
  return json::enumeration<CodecChoice>({"auto", "av1", "h265", "h264"});
}
constexpr auto json_shape(json::Tag<Codec>) { return json::enumeration<Codec>({"av1", "h265", "h264"}); }
constexpr auto json_shape(json::Tag<Transport>) { return json::enumeration<Transport>({"server", "direct"}); }
constexpr auto json_shape(json::Tag<AnnounceMode>) { return json::enumeration<AnnounceMode>({"off", "chat"}); }

/// Text shown to a person: "AV1", "H.265", "H.264".
std::string_view display_name(Codec codec);

/// The codec an explicit choice names; none for `automatic`.
constexpr std::optional<Codec> chosen_codec(CodecChoice choice) {
  if (choice == CodecChoice::automatic) return std::nullopt;
  return static_cast<Codec>(static_cast<std::uint8_t>(choice) - 1);
}

/// The JSON text of a value ("h265", "direct", ...).
template <class E>
  requires(json::detail::kind_of<E> == 2)
constexpr std::string_view json_name(E value) {
  return json::shape_of<E>.names[static_cast<std::size_t>(value)];
}

}  // namespace protocol
