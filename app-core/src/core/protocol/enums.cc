/*
 * Maps a codec to its display text; a value outside the enumeration gives "H.264".
 */
#include "core/protocol/enums.h"

namespace protocol {

std::string_view display_name(Codec codec) {
  switch (codec) {
    case Codec::av1: return "AV1";
    case Codec::h265: return "H.265";
    case Codec::h264: return "H.264";
  }
  return "H.264";
}

}  // namespace protocol
